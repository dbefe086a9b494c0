// The group commit: beats wait in a bounded queue, and one commit at a time takes the state
// file's lock, reloads the file and its journal if another program changed them, applies every
// waiting beat in arrival order, appends what changed to the journal and syncs it, releases the
// lock and only then answers them. A beat answered as accepted is on disk.
//
// Now and then (the journal grown past a size, or its oldest beat past an age) a checkpoint
// writes the whole document beside the file while commits go on, and replaces the file with it
// under the lock if no other program changed the file meanwhile; the journal it holds is then
// removed. At the end, a last checkpoint leaves no journal.
//
// With a PostgreSQL store, a commit is one transaction of the store's instead: it first reads
// what other programs wrote since (the rows of other receivers' commits, or the whole fleet after
// an edit), and writes the rows its beats and alerts changed. Of several receivers sharing the
// store, the one holding the store's evaluation lock evaluates the rules and fires alerts. While
// the store cannot be reached, beats are answered 503; the document is looked at again every
// second meanwhile, and once it can be, commits go on.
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

#include "addressing.hpp"
#include "checkpoint.hpp"
#include "deliverer.hpp"
#include "metrics.hpp"
#include "outbox.hpp"
#include "receivers.hpp"
#include "shared_notices.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_contracts/defaults.hpp"
#include "velkin_contracts/state.hpp"
#include "velkin_pg_store/fleet_session.hpp"
#include "velkin_state_store/journal_writer.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkind {

struct BeatRequest {
  velkin_contracts::ComponentId component;
  std::string status{velkin_contracts::to_text(velkin_contracts::defaults::kBeatStatus)};
  std::optional<std::uint64_t> sequence;  // absent: the source's last sequence + 1
  std::vector<std::string> name_globs;     // the component's name must match one (none: any name)
};

// Where a commit hands what is to be told: the notices of outages (threads.hpp), components gone
// silent or back. Written to the outbox before the state that fired them is saved, then delivered;
// with a store, kept in the store once the commit is, for whichever receiver claims them. There,
// only the receiver that evaluates tells anything.
struct Notifications {
  const ReceiversInForce& receivers;
  Outbox& outbox;
  Deliverer& deliverer;
  SharedNotices* shared = nullptr;
};

struct BeatRefusal {
  Refusal reason;
  std::string message;
};

// When a checkpoint starts: the journal's size (0: half the file's, at least 1 MiB) or the age of
// its oldest beat.
struct CheckpointPolicy {
  std::uint64_t bytes = 0;
  std::chrono::seconds every{600};
};

class Receiver {
 public:
  using BeatDone = std::function<void(std::expected<void, BeatRefusal>)>;
  // What a read sees: the last document read whole (reloaded first if another program changed
  // the file), and the reader's message when the file cannot be read now.
  struct View {
    const velkin_contracts::VigilState& last_good;
    std::optional<std::string> unreadable;
  };
  using ReadJob = std::function<void(const View&)>;
  // A long read done a piece at a time, so that commits go on between the pieces: called on the
  // commit thread until it returns true, with the document's index of sources and how many times
  // the document has been read anew (a piece that sees the count change starts over).
  using SteppedRead = std::function<bool(const View&, const velkin_engine::SourceIndex&, std::uint64_t loads)>;

  // Every `evaluate_every` (unless zero) a commit also runs what `velkinctl alert-eval` does. A
  // commit that cannot take the state's lock within `lock_timeout` answers its beats 503. With
  // `store` (a PostgreSQL URL), the fleet is the store's; `path` names where the mutes are.
  Receiver(std::string path, std::size_t max_queue, Metrics& metrics,
           std::chrono::seconds evaluate_every = std::chrono::seconds(0), Notifications* notifications = nullptr,
           std::chrono::milliseconds lock_timeout = std::chrono::seconds(5), CheckpointPolicy checkpoints = {},
           std::optional<std::string> store = std::nullopt);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Loads the file and its journal (under the state's lock), or the store's fleet, and starts
  // the commit thread; the reader's message when they cannot be read.
  [[nodiscard]] std::expected<void, std::string> start();

  // Queues a beat; false, without calling `done`, when the queue is full or the receiver stops.
  [[nodiscard]] bool submit(BeatRequest beat, BeatDone done);
  // Runs `job` on the commit thread after the beats queued before it are committed; never after
  // a wait for the lock, which serves reads while it lasts.
  void read(ReadJob job);
  void read_in_steps(SteppedRead job);

  // What readiness asks: no commit failed since the last one that succeeded; the file could be
  // read when last looked at; no wait for the lock has passed the timeout (the reason, or none).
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

  // Components gone silent, and back, in one commit.
  struct Silence {
    std::vector<velkin_contracts::ComponentId> silent, back;
  };

  void run();
  // One commit, in stages: under the lock, the file reloaded if changed, the beats applied, the
  // evaluation (when due) and what it tells, the save; then the answers.
  void commit(std::deque<Work>& beats, bool evaluate);
  [[nodiscard]] std::vector<std::optional<BeatRefusal>> apply_beats(const std::deque<Work>& beats,
                                                                    const velkin_contracts::Timestamp& now,
                                                                    velkin_engine::Changes& records, bool& changed);
  [[nodiscard]] Silence find_silence(const std::deque<Work>& beats, const std::vector<std::optional<BeatRefusal>>& refusals,
                                     bool evaluate, const velkin_contracts::Timestamp& now) const;
  // What a commit that was kept tells of silence, kept in the outbox (with the silence it records)
  // and handed over with the rest.
  void keep(Outbox::Additions additions);
  // What a commit that was saved told: its deliveries to the deliverer, or all of it to the
  // store, with what the store did not take before (held in the outbox until it does).
  void hand_over(Outbox::Additions told);
  // With a store, whether this receiver tells: it evaluates, and has taken over what the
  // receiver that evaluated before kept.
  [[nodiscard]] bool tells() const { return notifications_ != nullptr && (!store_ || evaluates_); }
  [[nodiscard]] std::vector<Delivery> notice_deliveries(const std::vector<Notice>& notices, Addressing& addressing) const;
  void silence_deliveries(std::vector<Delivery>& deliveries, const std::vector<velkin_contracts::ComponentId>& components,
                          std::string_view kind, Addressing& addressing, const velkin_contracts::Timestamp& now) const;
  // The components muted at `now` (STATE.mutes, read again when it changed), sorted.
  [[nodiscard]] std::vector<velkin_contracts::ComponentId> muted(const velkin_contracts::Timestamp& now);
  void answer(std::deque<Work>& beats, std::vector<std::optional<BeatRefusal>>& refusals);
  void fail_all(std::deque<Work>& beats, Refusal reason, const std::string& message);
  // The state's lock within the timeout, serving the reads that come meanwhile; std::nullopt
  // when the wait timed out.
  [[nodiscard]] std::expected<std::optional<velkin_state_store::StateLock>, std::string> lock_in_time();
  void serve(std::deque<Work>& reads);
  // One piece of the first stepped read under way.
  void step();
  // Reads the file and its journal again if another program changed either, or nothing is
  // loaded. `locked`: the caller holds the state's lock, and the journal's appends continue the
  // chain that was read (given back in `replayed`, when asked for and read).
  [[nodiscard]] std::expected<void, std::string> reload_if_changed(
      bool locked, std::optional<velkin_state_store::ReplayedJournal>* replayed = nullptr);
  // The document read anew, with its indexes.
  void install(velkin_contracts::VigilState state);
  // The store's fleet brought up to date with what other programs wrote; at most once a second,
  // unless `commit`, when it begins a commit's transaction (false: the store cannot be reached).
  [[nodiscard]] bool look_at_store(bool commit);
  // A checkpoint starts when one is due (never under the lock); one that has been written is
  // installed (under the lock, taken unless `locked`).
  void tend_checkpoint(bool locked);
  void start_checkpoint();
  void finish_checkpoint();
  // At the end: the journal folded into the file.
  void last_checkpoint();

  const std::string path_;
  const std::size_t max_queue_;
  Metrics& metrics_;
  const std::chrono::seconds evaluate_every_;
  Notifications* notifications_;
  Outbox::Additions told_;                 // by the commit under way, handed over once it is saved
  std::vector<Outbox::Additions> unshared_;  // told by commits, not yet taken by the store

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::size_t queued_beats_ = 0;
  bool stopping_ = false;
  std::function<void()> drained_;
  std::thread thread_;
  const std::chrono::milliseconds lock_timeout_;
  std::atomic<bool> healthy_ = true;
  std::atomic<bool> readable_ = true;
  std::atomic<bool> lock_timed_out_ = false;
  std::atomic<std::int64_t> lock_waiting_since_ns_ = 0;  // steady clock; 0 while not waiting
  std::atomic<std::int64_t> last_commit_ns_;             // steady clock
  std::chrono::steady_clock::duration gather_time_{};  // how long a commit waits for more beats

  const CheckpointPolicy checkpoints_;

  // Touched by the commit thread only (and by start() before it runs).
  velkin_contracts::VigilState state_;
  std::optional<velkin_engine::SourceIndex> sources_;  // of state_, made anew with each load
  std::optional<velkin_engine::AlertIndex> alerts_;    // the same
  bool loaded_ = false;
  std::uint64_t loads_ = 0;  // times the document was read anew
  std::deque<SteppedRead> stepped_;  // under way, in arrival order
  bool locked_load_ = false;  // state_ was read under the lock, and journal_ continues that read
  std::optional<velkin_state_store::FileIdentity> identity_;
  std::optional<velkin_state_store::JournalWriter> journal_;
  std::unique_ptr<Checkpoint> checkpoint_;  // under way
  std::uint64_t checkpoint_holds_ = 0;      // the last segment the checkpoint under way holds
  std::chrono::steady_clock::time_point next_checkpoint_try_{};
  std::vector<velkin_state_store::Mute> mutes_;
  std::optional<velkin_state_store::FileIdentity> mutes_identity_;
  std::optional<velkin_pg_store::FleetSession> store_;
  std::chrono::steady_clock::time_point store_looked_at_{};
  bool evaluates_;  // this receiver evaluates the rules (with a store: holds its lock)
  bool evaluation_said_ = false;  // which receiver evaluates was logged
};

}  // namespace velkind
