// The receiver's own counters and the Prometheus text exposition of them and of the state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkin_contracts/state.hpp"
#include "velkin_engine/health.hpp"

namespace velkind {

// Why a beat was not accepted, as counted.
enum class Refusal {
  BadRequest,     // a malformed identifier, sequence, path or request
  Unauthorized,   // a missing or wrong token
  NoSource,       // no heartbeat source for the component
  UnknownStatus,  // the status text names no status
  Heartbeat,      // refused by the heartbeat rules (a sequence that does not grow, ...)
  QueueFull,      // too many beats waiting
  CommitFailed,   // the file could not be locked, read or saved
  LockTimeout,    // another program held the state's lock for longer than the lock timeout
  Forbidden,      // a token whose scopes do not cover the request
  StoreDown,      // the PostgreSQL store could not be reached, or did not take the commit
  Ambiguous,      // a name that several components have
};
inline constexpr std::array<std::string_view, 11> kRefusalNames = {
    "bad_request", "unauthorized", "no_source", "unknown_status", "heartbeat", "queue_full", "commit_failed",
    "lock_timeout", "forbidden", "store_down", "ambiguous"};

// Cumulative buckets with fixed upper bounds.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}
  void observe(double value);
  // "# TYPE" line, buckets, _sum and _count.
  void render(std::string& out, std::string_view name, std::string_view help) const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

struct Metrics {
  std::atomic<std::uint64_t> beats_accepted{0};
  std::array<std::atomic<std::uint64_t>, kRefusalNames.size()> beats_refused{};
  Histogram commit_seconds{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};
  Histogram batch_size{{1, 2, 5, 10, 50, 100, 500, 1000, 5000, 10000}};
  std::atomic<std::uint64_t> lock_wait_microseconds{0};  // waiting for the state's lock, in all
  std::atomic<std::uint64_t> checkpoints{0};             // the state file written whole
  std::atomic<std::uint64_t> journal_bytes{0};           // the journal's size since the last one
  std::atomic<std::uint64_t> notices_muted{0};           // held back by a mute, one per receiver
  std::atomic<std::uint64_t> notices_held_by_dependencies{0};  // outages a dependency holds untold, now
  std::atomic<std::uint64_t> evaluations{0};             // scheduled evaluations this receiver ran

  void refused(Refusal why) { ++beats_refused[static_cast<std::size_t>(why)]; }

  // Deliveries by receiver and outcome (delivered, failed, rejected, given_up).
  void delivered(const std::string& receiver, std::string_view outcome) {
    const std::lock_guard lock(deliveries_mutex);
    ++deliveries[{receiver, std::string(outcome)}];
  }
  mutable std::mutex deliveries_mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t> deliveries;
};

// The receiver's own state, for the exposition.
struct ReceiverFigures {
  std::size_t queue_depth = 0;
  double last_commit_age_seconds = 0;  // since the last commit that succeeded (or the start)
  bool readable = true;                // the state file could be read when last looked at
};

// What the outbox holds, for the exposition.
struct OutboxFigures {
  std::size_t backlog = 0;              // deliveries still pending
  std::int64_t oldest_age_seconds = 0;  // of the oldest pending one
};

// The Prometheus text: a series per component with its effective status (the freshness pass
// applied in a view), components per effective status, open incidents, alerts, then the
// receiver's counters and state. Made a piece at a time, so that the thread that owns the
// document can commit between the pieces: each component's status is the one it has when its
// piece is made, as of the instant the scrape began.
class MetricsText {
 public:
  explicit MetricsText(const velkin_contracts::Timestamp& now);
  // Adds the series of up to `count` more components (after the last added, in id order); true
  // once every component has its series. The same document and index each time, with no
  // component, source or window added or removed since the first.
  bool add_components(const velkin_contracts::VigilState& state, const velkin_engine::SourceIndex& sources,
                      std::size_t count);
  // The rest, and the whole text.
  [[nodiscard]] std::string finish(const velkin_contracts::VigilState& state, const Metrics& metrics,
                                   const ReceiverFigures& receiver, const std::optional<OutboxFigures>& outbox);

 private:
  velkin_contracts::Timestamp now_;
  std::string out_;
  std::array<std::uint64_t, 7> per_status_{};
  std::optional<velkin_contracts::ComponentId> last_;
  std::optional<velkin_engine::StatusLookup> statuses_;
};

}  // namespace velkind
