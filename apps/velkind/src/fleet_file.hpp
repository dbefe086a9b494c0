// The fleet in the state file. A commit takes the state's lock (the one velkinctl takes), reads
// the file and its journal again if another program changed either, appends its changes to the
// journal as one batch and syncs it, and lets the lock go. Now and then (the journal grown past
// a size, or its oldest beat past an age) a checkpoint writes the whole document beside the file
// while commits go on, and replaces the file with it under the lock if no other program changed
// the file meanwhile; the journal it holds is then removed. At the end, a last checkpoint leaves
// no journal.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "checkpoint.hpp"
#include "fleet_backend.hpp"
#include "velkin_state_store/journal_writer.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkind {

// When a checkpoint starts: the journal's size (0: half the file's, at least 1 MiB) or the age of
// its oldest beat.
struct CheckpointPolicy {
  std::uint64_t bytes;
  std::chrono::seconds every;
};

class FleetFile final : public FleetBackend {
 public:
  // A commit that cannot take the state's lock within `lock_timeout` answers its beats 503.
  FleetFile(std::string path, std::chrono::milliseconds lock_timeout, CheckpointPolicy checkpoints, Metrics& metrics);

  std::expected<bool, std::string> start(Document& document, const std::optional<Outbox::InDoubt>& in_doubt,
                                         const std::string& outbox) override;
  std::expected<void, BeatRefusal> begin(Document& document, const std::function<void()>& meanwhile) override;
  CommitPlace stage(const velkin_engine::Changes& changes) override;
  std::expected<void, BeatRefusal> keep(Document& document, const std::optional<CommitMark>& mark) override;
  void abandon(Document& document) override;
  void release(Document& document) override;
  void idle(Document& document) override;
  [[nodiscard]] bool busy() const override { return checkpoint_ != nullptr; }
  std::optional<std::string> refresh(Document& document) override;
  [[nodiscard]] bool shared() const override { return false; }
  [[nodiscard]] bool may_evaluate() const override { return true; }
  [[nodiscard]] std::optional<std::string> not_ready() const override;
  [[nodiscard]] bool readable() const override { return readable_; }
  void stop(Document& document) override;

 private:
  // The state's lock within the timeout, `meanwhile` called between tries; std::nullopt when the
  // wait timed out.
  [[nodiscard]] std::expected<std::optional<velkin_state_store::StateLock>, std::string> lock_in_time(
      const std::function<void()>& meanwhile);
  // Reads the file and its journal again if another program changed either, or nothing is
  // loaded. `locked`: the caller holds the state's lock, and the journal's appends continue the
  // chain that was read (given back in `replayed`, when asked for and read).
  [[nodiscard]] std::expected<void, std::string> reload_if_changed(
      Document& document, bool locked, std::optional<velkin_state_store::ReplayedJournal>* replayed = nullptr);
  // A checkpoint starts when one is due (never under the lock); one that has been written is
  // installed (under the lock, taken unless `locked`).
  void tend_checkpoint(Document& document, bool locked);
  void start_checkpoint(const Document& document);
  void finish_checkpoint();

  const std::string path_;
  const std::chrono::milliseconds lock_timeout_;
  const CheckpointPolicy checkpoints_;
  Metrics& metrics_;
  std::atomic<bool> readable_ = true;
  std::atomic<bool> lock_timed_out_ = false;
  std::atomic<std::int64_t> lock_waiting_since_ns_ = 0;  // steady clock; 0 while not waiting

  // Touched by the commit thread only (and by start() before it runs).
  bool loaded_ = false;
  bool locked_load_ = false;  // the document was read under the lock, and journal_ continues that read
  std::optional<velkin_state_store::FileIdentity> identity_;
  std::optional<velkin_state_store::FileIdentity> details_identity_;  // of STATE.details as last read
  std::optional<velkin_state_store::FileIdentity> mutes_identity_;    // of STATE.mutes as last read
  std::optional<velkin_state_store::JournalWriter> journal_;
  std::optional<velkin_state_store::StateLock> lock_;  // from begin() to keep() or abandon()
  std::string batch_;                                  // the changes staged, as the journal writes them
  std::unique_ptr<Checkpoint> checkpoint_;  // under way
  std::uint64_t checkpoint_holds_ = 0;      // the last segment the checkpoint under way holds
  std::chrono::steady_clock::time_point next_checkpoint_try_{};
};

}  // namespace velkind
