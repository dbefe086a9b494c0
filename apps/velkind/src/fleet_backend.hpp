// Where the fleet that velkind receives for lives, and how a commit keeps what it changed: the
// state file (fleet_file.hpp: under the state's lock, into the journal, with checkpoints) or a
// PostgreSQL store (fleet_store.hpp: one transaction a commit). The receiver commits the same
// way on either:
//
//   begin(document)          the fleet held against other writers and brought up to date
//   ... beats applied, the rules evaluated, their changes made ...
//   stage(changes)           where they go, for what is told of the commit to name
//   keep(document, mark)     written; on failure the document is read again before the next
//   release()                the fleet let go
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics.hpp"
#include "outbox.hpp"
#include "velkin_contracts/details.hpp"
#include "velkin_contracts/mutes.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_engine/sources.hpp"

namespace velkind {

// The fleet as the receiver holds it: the document, its indexes, and how many times it was read
// anew (a read made in pieces starts over when that changes).
struct Document {
  velkin_contracts::VigilState state;
  std::optional<velkin_engine::SourceIndex> sources;
  std::optional<velkin_engine::AlertIndex> alerts;
  velkin_contracts::FleetDetails details;  // the components' labels and words, as routes see them
  std::vector<velkin_contracts::Mute> mutes;  // the fleet's mutes
  std::uint64_t loads = 0;

  // The document read anew, with its indexes.
  void install(velkin_contracts::VigilState read) {
    sources.reset();
    names_.reset();
    state = std::move(read);
    sources.emplace(state);
    alerts.emplace(state);
    ++loads;
  }

  // The components of this name (made when a beat first names one; names change only in a
  // document read anew).
  [[nodiscard]] std::vector<velkin_contracts::ComponentId> named(const std::string& name) {
    if (!names_) {
      names_.emplace();
      names_->reserve(state.components.size());
      for (const auto& [id, component] : state.components) names_->emplace(component.name, id);
    }
    std::vector<velkin_contracts::ComponentId> ids;
    const auto [first, last] = names_->equal_range(name);
    for (auto it = first; it != last; ++it) ids.push_back(it->second);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  std::optional<std::unordered_multimap<std::string, velkin_contracts::ComponentId>> names_;
};

// Why a commit's beats are refused, as they are answered.
struct BeatRefusal {
  Refusal reason;
  std::string message;
};

// Who made a commit: the outbox's identifier and the commit's number there, which a store
// records with the commit.
struct CommitMark {
  std::string outbox;
  std::uint64_t commit = 0;
};

class FleetBackend {
 public:
  virtual ~FleetBackend() = default;

  // Reads the fleet into `document`; whether the commit `in_doubt` (the outbox's last, whose
  // lines were written before its changes) was kept. Failure: the message.
  [[nodiscard]] virtual std::expected<bool, std::string> start(Document& document,
                                                               const std::optional<Outbox::InDoubt>& in_doubt,
                                                               const std::string& outbox) = 0;
  // Begins a commit: the fleet held against every other writer and brought up to date.
  // `meanwhile` is called while it waits for another program, for reads to go on.
  [[nodiscard]] virtual std::expected<void, BeatRefusal> begin(Document& document, const std::function<void()>& meanwhile) = 0;
  // The commit's changes (which live until keep()), and where they go.
  [[nodiscard]] virtual CommitPlace stage(const velkin_engine::Changes& changes) = 0;
  // Writes the changes staged. On failure nothing is written, and the document is read again
  // before the next commit.
  [[nodiscard]] virtual std::expected<void, BeatRefusal> keep(Document& document, const std::optional<CommitMark>& mark) = 0;
  // Ends a commit begun that is not to be kept (what it told could not be): nothing is written,
  // and the document, changed meanwhile, is read again before the next.
  virtual void abandon(Document& document) = 0;
  // Lets the fleet go after a commit kept.
  virtual void release(Document& document) = 0;
  // Between commits, about once a second, or every few milliseconds while busy(): a checkpoint
  // tended, or what other programs wrote looked at.
  virtual void idle(Document& document) = 0;
  [[nodiscard]] virtual bool busy() const = 0;
  // For a read: the document as a read may have it now, or why the fleet cannot be read.
  [[nodiscard]] virtual std::optional<std::string> refresh(Document& document) = 0;
  // Whether other receivers may share the fleet, and whether this one may evaluate its rules
  // (of several sharing a store, one).
  [[nodiscard]] virtual bool shared() const = 0;
  [[nodiscard]] virtual bool may_evaluate() const = 0;
  // Why beats cannot be committed now, if anything of the fleet's says so.
  [[nodiscard]] virtual std::optional<std::string> not_ready() const = 0;
  [[nodiscard]] virtual bool readable() const = 0;
  // At the end: what is held written out (a last checkpoint).
  virtual void stop(Document& document) = 0;
};

}  // namespace velkind
