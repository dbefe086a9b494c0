// The group commit: beats wait in a bounded queue, and one commit at a time takes the fleet from
// its back end (the state file or a PostgreSQL store: fleet_backend.hpp), applies every waiting
// beat in arrival order, evaluates the rules when due, decides what that tells
// (velkin_notice_policy), keeps the notices in the outbox and the changes in the back end, and
// only then answers. A beat answered as accepted is kept.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "deliverer.hpp"
#include "fleet_backend.hpp"
#include "metrics.hpp"
#include "outbox.hpp"
#include "receivers.hpp"
#include "shared_notices.hpp"
#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkind {

struct BeatRequest {
  velkin_contracts::ComponentId component;  // the one named once a name is resolved
  std::string name;                         // the component's name, when it is named so
  std::string status{velkin_contracts::to_text(velkin_contracts::defaults::kBeatStatus)};
  std::optional<std::uint64_t> sequence;  // absent: the source's last sequence + 1
  std::vector<std::string> name_globs;     // the component's name must match one (none: any name)
};

// Where a commit hands what is to be told: written to the outbox before the changes that fired
// it are kept, then delivered; with a store, kept in the store once the commit is, for whichever
// receiver claims them. Of several receivers sharing a store, only the one that evaluates tells.
struct Notifications {
  const ReceiversInForce& receivers;
  Outbox& outbox;
  Deliverer& deliverer;
  SharedNotices* shared = nullptr;
};

class Receiver {
 public:
  // Answers a beat: the component it was for, or why it was refused.
  using BeatDone = std::function<void(std::expected<velkin_contracts::ComponentId, BeatRefusal>)>;
  // What a read sees: the last document read whole (read again first if another program changed
  // it), and why it cannot be read now.
  struct View {
    const velkin_contracts::VigilState& last_good;
    std::optional<std::string> unreadable;
  };
  using ReadJob = std::function<void(const View&)>;
  // A long read done a piece at a time, so that commits go on between the pieces: called on the
  // commit thread until it returns true, with the document's index of sources and how many times
  // the document has been read anew (a piece that sees the count change starts over).
  using SteppedRead = std::function<bool(const View&, const velkin_engine::SourceIndex&, std::uint64_t loads)>;

  // Every `evaluate_every` (unless zero) a commit also runs what `velkinctl alert-eval` does.
  // `state` names where the mutes are.
  Receiver(std::unique_ptr<FleetBackend> fleet, std::string state, std::size_t max_queue, Metrics& metrics,
           std::chrono::seconds evaluate_every = std::chrono::seconds(0), Notifications* notifications = nullptr);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Reads the fleet, settles what the outbox holds, and starts the commit thread; the message
  // when the fleet cannot be read.
  [[nodiscard]] std::expected<void, std::string> start();

  // Queues a beat; false, without calling `done`, when the queue is full or the receiver stops.
  [[nodiscard]] bool submit(BeatRequest beat, BeatDone done);
  // Runs `job` on the commit thread after the beats queued before it are committed; never after
  // a wait for the fleet, which serves reads while it lasts.
  void read(ReadJob job);
  void read_in_steps(SteppedRead job);

  // What readiness asks: the fleet could be read when last looked at, no commit failed since the
  // last one that succeeded, no wait for the fleet has passed its timeout (the reason, or none).
  [[nodiscard]] std::optional<std::string> not_ready() const;
  [[nodiscard]] std::size_t queue_depth() const;
  // Seconds since the last commit that succeeded (or since the start, before the first).
  [[nodiscard]] double last_commit_age_seconds() const;

  // Takes no more work; what is queued is committed and answered, then `drained` is called.
  void stop(std::function<void()> drained);

 private:
  struct Work {
    std::optional<BeatRequest> beat;
    BeatDone done;
    ReadJob read;
    SteppedRead stepped;
  };

  void run();
  // One commit: the fleet begun, the beats applied, the evaluation (when due), what it tells kept
  // before its changes are, the changes kept, then the rest told and the beats answered.
  void commit(std::deque<Work>& beats, bool evaluate);
  [[nodiscard]] std::vector<std::optional<BeatRefusal>> apply_beats(std::deque<Work>& beats,
                                                                    const velkin_contracts::Timestamp& now,
                                                                    velkin_engine::Changes& changes, bool& changed);
  // With a store, whether this receiver tells: it evaluates, and has taken over what the
  // receiver that evaluated before kept.
  [[nodiscard]] bool tells() const { return notifications_ != nullptr && evaluating_; }
  // Of several receivers sharing a store, the one that may evaluate takes over what the one
  // before it told, and evaluates once it has; the others take beats.
  void take_evaluation_over();
  // Keeps what a commit that was kept tells (its silence): should it not be written, the next
  // evaluation finds the same.
  void keep(Told told);
  // What a commit that was kept told: its deliveries to the deliverer, or all of it to the
  // store, with what the store did not take before (held in the outbox until it does).
  void hand_over(Told told);
  // The components the fleet's mutes cover at `now`, sorted.
  [[nodiscard]] std::vector<velkin_contracts::ComponentId> muted(const velkin_contracts::Timestamp& now) const;
  // The one component of a name, or why a beat naming it is refused.
  [[nodiscard]] std::expected<velkin_contracts::ComponentId, BeatRefusal> resolve(const std::string& name);
  void answer(std::deque<Work>& beats, std::vector<std::optional<BeatRefusal>>& refusals);
  void fail_all(std::deque<Work>& beats, const BeatRefusal& refusal);
  // The reads queued, served from the document as it stands (while the fleet is waited for).
  void serve_waiting_reads();
  void serve(std::deque<Work>& reads);
  // One piece of the first stepped read under way.
  void step();
  [[nodiscard]] View view();

  const std::unique_ptr<FleetBackend> fleet_;
  const std::string state_path_;
  const std::size_t max_queue_;
  Metrics& metrics_;
  const std::chrono::seconds evaluate_every_;
  Notifications* notifications_;
  Told told_;                  // by the commit under way, handed over once it is kept
  std::vector<Told> unshared_;  // told by commits, not yet taken by the store

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::size_t queued_beats_ = 0;
  bool stopping_ = false;
  std::function<void()> drained_;
  std::thread thread_;
  std::atomic<bool> healthy_ = true;
  std::atomic<std::int64_t> last_commit_ns_;             // steady clock
  std::chrono::steady_clock::duration gather_time_{};  // how long a commit waits for more beats

  // Touched by the commit thread only (and by start() before it runs).
  Document document_;
  std::deque<SteppedRead> stepped_;  // under way, in arrival order
  bool evaluating_ = false;       // this receiver evaluates the rules (with a store: took them over)
  bool evaluation_said_ = false;  // which receiver evaluates was logged
};

}  // namespace velkind
