#include "receiver.hpp"

#include <algorithm>
#include <chrono>

#include "log.hpp"
#include "velkin_engine/beat.hpp"

namespace velkind {

using namespace velkin_contracts;
namespace store = velkin_state_store;

Receiver::Receiver(std::string path, std::size_t max_queue, Metrics& metrics)
    : path_(std::move(path)), max_queue_(max_queue), metrics_(metrics) {}

Receiver::~Receiver() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> Receiver::start() {
  if (auto loaded = reload_if_changed(); !loaded) return loaded;
  thread_ = std::thread([this] { run(); });
  return {};
}

bool Receiver::submit(BeatRequest beat, BeatDone done) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || queued_beats_ >= max_queue_) return false;
    queue_.push_back(Work{std::move(beat), std::move(done), nullptr});
    ++queued_beats_;
  }
  wake_.notify_one();
  return true;
}

void Receiver::read(ReadJob job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Work{std::nullopt, nullptr, std::move(job)});
  }
  wake_.notify_one();
}

std::size_t Receiver::queue_depth() const {
  const std::lock_guard lock(mutex_);
  return queued_beats_;
}

void Receiver::stop(std::function<void()> drained) {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    drained_ = std::move(drained);
  }
  wake_.notify_one();
}

void Receiver::run() {
  for (;;) {
    std::deque<Work> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and all is answered
      // The clients answered by the last commit send their next beats within moments: waiting
      // a tenth of a commit's time lets them join this one, where they would otherwise wait
      // for the one after it. A commit is far dearer than the wait.
      wake_.wait_for(lock, gather_time_, [&] { return stopping_ || queued_beats_ >= max_queue_; });
      work.swap(queue_);
      queued_beats_ = 0;
    }
    // Every beat taken is committed at once; reads follow, and see the beats before them.
    std::deque<Work> beats, reads;
    for (auto& w : work) (w.beat ? beats : reads).push_back(std::move(w));
    if (!beats.empty()) commit(beats);
    for (auto& r : reads) {
      auto loaded = reload_if_changed();
      if (loaded) {
        r.read(&state_);
      } else {
        r.read(std::unexpected(std::move(loaded).error()));
      }
    }
  }
  std::function<void()> drained;
  {
    const std::lock_guard lock(mutex_);
    drained = std::move(drained_);
  }
  if (drained) drained();
}

std::expected<void, std::string> Receiver::reload_if_changed() {
  const auto identity = store::identify(path_);
  if (loaded_ && identity == identity_) return {};
  state_ = VigilState{};  // the old document goes first: only one is held at a time
  sources_.reset();
  loaded_ = false;
  auto state = store::load_state(path_, store::Reading::Copied);
  if (!state) return std::unexpected(std::move(state).error());
  state_ = std::move(*state);
  sources_.emplace(state_);
  identity_ = identity;
  loaded_ = true;
  return {};
}

void Receiver::commit(std::deque<Work>& beats) {
  const auto started = std::chrono::steady_clock::now();
  metrics_.batch_size.observe(static_cast<double>(beats.size()));
  auto fail_all = [&](const std::string& message) {
    log("a commit failed, " + std::to_string(beats.size()) + " beat(s) answered 500: " + message);
    healthy_ = false;
    for (auto& b : beats) {
      metrics_.refused(Refusal::CommitFailed);
      b.done(std::unexpected(BeatRefusal{Refusal::CommitFailed, message}));
    }
  };
  auto lock = store::StateLock::acquire(path_);
  if (!lock) return fail_all(lock.error());
  if (auto loaded = reload_if_changed(); !loaded) return fail_all(loaded.error());

  const Timestamp now = Timestamp::now();
  std::vector<std::optional<BeatRefusal>> refusals;
  refusals.reserve(beats.size());
  bool any_accepted = false;
  for (auto& b : beats) {
    const BeatRequest& r = *b.beat;
    auto accepted = velkin_engine::beat(state_, *sources_, r.component, r.status, r.sequence, now);
    if (accepted) {
      any_accepted = true;
      refusals.emplace_back();
      continue;
    }
    using Reason = velkin_engine::BeatRefused::Reason;
    const Reason reason = accepted.error().reason;
    refusals.emplace_back(BeatRefusal{reason == Reason::NoSource        ? Refusal::NoSource
                                      : reason == Reason::UnknownStatus ? Refusal::UnknownStatus
                                                                        : Refusal::Heartbeat,
                                      std::move(accepted).error().message});
  }
  if (any_accepted) {
    if (auto saved = store::save_state(path_, state_); !saved) {
      // The file is as it was; so is the document once it is read again.
      loaded_ = false;
      return fail_all(saved.error());
    }
    identity_ = store::identify(path_);
  }
  lock->release();
  healthy_ = true;
  const auto took = std::chrono::steady_clock::now() - started;
  metrics_.commit_seconds.observe(std::chrono::duration<double>(took).count());
  gather_time_ = std::min<std::chrono::steady_clock::duration>(took / 10, std::chrono::milliseconds(50));
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (refusals[i]) {
      metrics_.refused(refusals[i]->reason);
      beats[i].done(std::unexpected(std::move(*refusals[i])));
    } else {
      ++metrics_.beats_accepted;
      beats[i].done({});
    }
  }
}

}  // namespace velkind
