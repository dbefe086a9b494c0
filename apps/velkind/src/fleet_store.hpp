// The fleet in a PostgreSQL store. A commit is one transaction of the store's: it first reads
// what other programs wrote since (the rows of other receivers' commits, or the whole fleet after
// an edit), and writes the rows its changes touched. Of several receivers sharing the store, the
// one holding the store's evaluation lock evaluates the rules and fires alerts. While the store
// cannot be reached, beats are answered 503; the fleet is looked at again every second meanwhile,
// and once it can be, commits go on.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "fleet_backend.hpp"
#include "velkin_pg_store/fleet_session.hpp"

namespace velkind {

// What reads and readiness say while the store cannot be reached, and beats with "; try again";
// the store's own message is logged.
inline constexpr std::string_view kStoreDown = "the store cannot be reached";

class FleetStore final : public FleetBackend {
 public:
  // `lock_timeout`: how long a commit waits for another writer of the fleet.
  FleetStore(std::string url, std::chrono::milliseconds lock_timeout);

  std::expected<bool, std::string> start(Document& document, const std::optional<Outbox::InDoubt>& in_doubt,
                                         const std::string& outbox) override;
  std::expected<void, BeatRefusal> begin(Document& document, const std::function<void()>& meanwhile) override;
  CommitPlace stage(const velkin_engine::Changes& changes) override;
  std::expected<void, BeatRefusal> keep(Document& document, const std::optional<CommitMark>& mark) override;
  void abandon(Document& document) override;
  void release(Document&) override {}
  void idle(Document& document) override;
  [[nodiscard]] bool busy() const override { return false; }
  std::optional<std::string> refresh(Document&) override;
  [[nodiscard]] bool shared() const override { return true; }
  [[nodiscard]] bool may_evaluate() const override { return evaluation_lock_; }
  [[nodiscard]] std::optional<std::string> not_ready() const override;
  [[nodiscard]] bool readable() const override { return readable_; }
  void stop(Document&) override {}

 private:
  // The fleet brought up to date with what other programs wrote; at most once a second, unless
  // `commit`, when it begins a commit's transaction (false: the store cannot be reached).
  [[nodiscard]] bool look(Document& document, bool commit);

  velkin_pg_store::FleetSession session_;
  std::atomic<bool> readable_ = true;
  std::chrono::steady_clock::time_point looked_at_{};
  bool evaluation_lock_ = false;  // this receiver holds the store's evaluation lock
  const velkin_engine::Changes* staged_ = nullptr;
};

}  // namespace velkind
