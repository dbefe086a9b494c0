// The group commit: beats wait in a bounded queue, and one commit at a time takes the state
// file's lock, reloads the file if another program changed it, applies every waiting beat in
// arrival order, saves, releases the lock and only then answers them. A beat answered as
// accepted is in the file on disk.
//
// The receiver owns the document and works on it from a thread of its own; its callbacks run
// on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "deliverer.hpp"
#include "metrics.hpp"
#include "outbox.hpp"
#include "receivers.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkind {

struct BeatRequest {
  velkin_contracts::ComponentId component;
  std::string status{velkin_contracts::to_text(velkin_contracts::defaults::kBeatStatus)};
  std::optional<std::uint64_t> sequence;  // absent: the source's last sequence + 1
};

// Where a scheduled evaluation hands what is to be told: alerts fired, components gone silent
// or back. Written to the outbox before the state that fired them is saved, then delivered.
struct Notifications {
  const Receivers& receivers;
  Outbox& outbox;
  Deliverer& deliverer;
};

struct BeatRefusal {
  Refusal reason;
  std::string message;
};

class Receiver {
 public:
  using BeatDone = std::function<void(std::expected<void, BeatRefusal>)>;
  // The current document (reloaded first if another program changed the file), or the
  // reader's message when the file cannot be read.
  using ReadJob = std::function<void(std::expected<const velkin_contracts::VigilState*, std::string>)>;

  // Every `evaluate_every` (unless zero) a commit also runs what `velkinctl alert-eval` does.
  Receiver(std::string path, std::size_t max_queue, Metrics& metrics,
           std::chrono::seconds evaluate_every = std::chrono::seconds(0), Notifications* notifications = nullptr);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Loads the file and starts the commit thread; the reader's message when it cannot be read.
  [[nodiscard]] std::expected<void, std::string> start();

  // Queues a beat; false, without calling `done`, when the queue is full or the receiver stops.
  [[nodiscard]] bool submit(BeatRequest beat, BeatDone done);
  // Runs `job` on the commit thread after the beats queued before it are committed.
  void read(ReadJob job);

  // Whether the last commit (or the load at start) succeeded.
  [[nodiscard]] bool healthy() const { return healthy_; }
  [[nodiscard]] std::size_t queue_depth() const;

  // Takes no more work; what is queued is committed and answered, then `drained` is called.
  void stop(std::function<void()> drained);

 private:
  struct Work {
    std::optional<BeatRequest> beat;
    BeatDone done;
    ReadJob read;
  };

  // Components gone silent, and back, in one commit.
  struct Silence {
    std::vector<velkin_contracts::ComponentId> silent, back;
  };

  void run();
  // One commit, in stages: under the lock, the file reloaded if changed, the beats applied, the
  // evaluation (when due) and what it tells, the save; then the answers.
  void commit(std::deque<Work>& beats, bool evaluate);
  [[nodiscard]] std::vector<std::optional<BeatRefusal>> apply_beats(const std::deque<Work>& beats,
                                                                    const velkin_contracts::Timestamp& now);
  [[nodiscard]] Silence find_silence(const std::deque<Work>& beats, const std::vector<std::optional<BeatRefusal>>& refusals,
                                     bool evaluate, const velkin_contracts::Timestamp& now) const;
  // The notifications of one commit, kept in the outbox and handed over once it is saved.
  void notify(const velkin_contracts::Timestamp& now, const Silence& silence, std::size_t first_new_alert);
  [[nodiscard]] std::vector<Delivery> alert_deliveries(std::size_t first_new_alert,
                                                       const velkin_contracts::Timestamp& now) const;
  void silence_deliveries(std::vector<Delivery>& deliveries, const std::vector<velkin_contracts::ComponentId>& components,
                          std::string_view kind, const velkin_contracts::Timestamp& now) const;
  void answer(std::deque<Work>& beats, std::vector<std::optional<BeatRefusal>>& refusals);
  void fail_all(std::deque<Work>& beats, const std::string& message);
  [[nodiscard]] std::expected<void, std::string> reload_if_changed();

  const std::string path_;
  const std::size_t max_queue_;
  Metrics& metrics_;
  const std::chrono::seconds evaluate_every_;
  Notifications* notifications_;
  std::vector<Delivery> to_deliver_;  // of the commit under way, handed over once it is saved

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::size_t queued_beats_ = 0;
  bool stopping_ = false;
  std::function<void()> drained_;
  std::thread thread_;
  std::atomic<bool> healthy_ = true;
  std::chrono::steady_clock::duration gather_time_{};  // how long a commit waits for more beats

  // Touched by the commit thread only (and by start() before it runs).
  velkin_contracts::VigilState state_;
  std::optional<velkin_engine::SourceIndex> sources_;  // of state_, made anew with each load
  bool loaded_ = false;
  std::optional<velkin_state_store::FileIdentity> identity_;
};

}  // namespace velkind
