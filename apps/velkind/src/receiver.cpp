#include "receiver.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "access.hpp"
#include "brask_contracts/visible_text.hpp"
#include "log.hpp"
#include "steady_clock.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_notice_policy/policy.hpp"

namespace velkind {

using namespace velkin_contracts;
namespace store = velkin_state_store;

namespace {

std::string name_in(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  return it == state.components.end() ? std::string() : it->second.name;
}

}  // namespace

Receiver::Receiver(std::unique_ptr<FleetBackend> fleet, std::string state, std::size_t max_queue, Metrics& metrics,
                   std::chrono::seconds evaluate_every, Notifications* notifications)
    : fleet_(std::move(fleet)),
      state_path_(std::move(state)),
      max_queue_(max_queue),
      metrics_(metrics),
      evaluate_every_(evaluate_every),
      notifications_(notifications),
      last_commit_ns_(steady_ns()) {}

Receiver::~Receiver() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> Receiver::start() {
  // What the last commit told is told only if the commit was kept.
  const auto in_doubt = notifications_ != nullptr ? notifications_->outbox.in_doubt() : std::nullopt;
  auto started = fleet_->start(document_, in_doubt, notifications_ != nullptr ? notifications_->outbox.id() : "");
  if (!started) return std::unexpected(std::move(started).error());
  evaluating_ = !fleet_->shared();
  if (notifications_ != nullptr) {
    if (in_doubt && !*started) {
      log(Priority::Warning, "the last commit was not kept; what it would have told is not told",
          {{"commit", std::to_string(in_doubt->commit)}});
    }
    if (auto settled = notifications_->outbox.settle(*started); !settled) return settled;
    // Alerts the outbox holds but the state does not were fired by a commit that was never
    // kept: they are not told.
    std::set<std::string> fired;
    for (const auto& a : document_.state.alerts) fired.insert(a.alert_id.to_string());
    for (const Delivery& d : notifications_->outbox.pending()) {
      if (!d.alert.empty() && !fired.contains(d.alert)) notifications_->outbox.done(d, "dropped");
    }
    Told over;
    for (const auto& [rule, thread] : notifications_->outbox.threads()) {
      if (!fired.contains(thread.opened_by)) over.forgotten.push_back(rule);
    }
    if (auto added = notifications_->outbox.add(over); !added) return std::unexpected(added.error());
    if (notifications_->shared != nullptr) {
      notifications_->deliverer.start({});
      Told pending;
      pending.deliveries = notifications_->outbox.pending();
      hand_over(std::move(pending));
    } else {
      notifications_->deliverer.start(notifications_->outbox.pending());
    }
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

bool Receiver::submit(BeatRequest beat, BeatDone done) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || queued_beats_ >= max_queue_) return false;
    queue_.push_back(Work{std::move(beat), std::move(done), nullptr, nullptr});
    ++queued_beats_;
  }
  wake_.notify_one();
  return true;
}

void Receiver::read(ReadJob job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Work{std::nullopt, nullptr, std::move(job), nullptr});
  }
  wake_.notify_one();
}

void Receiver::read_in_steps(SteppedRead job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Work{std::nullopt, nullptr, nullptr, std::move(job)});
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
  const bool scheduled = evaluate_every_.count() > 0;
  auto next_evaluation = std::chrono::steady_clock::now() + evaluate_every_;
  for (;;) {
    std::deque<Work> work;
    bool evaluate = false;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stopping_ || !queue_.empty() || !stepped_.empty(); };
      // While the back end is busy (a checkpoint being written), often enough to finish it soon
      // after; else for the next evaluation, or once a second.
      auto until = std::chrono::steady_clock::now() +
                   (fleet_->busy() ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000));
      if (scheduled) until = std::min(until, next_evaluation);
      wake_.wait_until(lock, until, ready);
      evaluate = scheduled && std::chrono::steady_clock::now() >= next_evaluation;
      if (queue_.empty() && stepped_.empty() && stopping_) break;  // all is answered
      if (!queue_.empty()) {
        // The clients answered by the last commit send their next beats within moments:
        // waiting a tenth of a commit's time lets them join this one, where they would
        // otherwise wait for the one after it. A commit is far dearer than the wait: at least
        // a millisecond, as each commit's sync costs the disk a page or two.
        wake_.wait_for(lock, gather_time_, [&] { return stopping_ || queued_beats_ >= max_queue_; });
      }
      work.swap(queue_);
      queued_beats_ = 0;
    }
    if (evaluate) next_evaluation = std::chrono::steady_clock::now() + evaluate_every_;
    // Every beat taken is committed at once (with the evaluation when it is due); reads
    // follow, and see the beats before them.
    std::deque<Work> beats, reads;
    for (auto& w : work) {
      if (w.stepped) {
        stepped_.push_back(std::move(w.stepped));
      } else {
        (w.beat ? beats : reads).push_back(std::move(w));
      }
    }
    if (!beats.empty() || evaluate) commit(beats, evaluate);
    serve(reads);
    step();
    fleet_->idle(document_);
    take_evaluation_over();
  }
  fleet_->stop(document_);
  std::function<void()> drained;
  {
    const std::lock_guard lock(mutex_);
    drained = std::move(drained_);
  }
  if (drained) drained();
}

void Receiver::take_evaluation_over() {
  if (notifications_ != nullptr && !unshared_.empty() && fleet_->readable()) hand_over({});
  if (!fleet_->shared()) return;
  bool evaluating = fleet_->may_evaluate();
  if (evaluating && !evaluating_ && notifications_ != nullptr) {
    // Taking the evaluation over: what this receiver told is all in the store, and it goes on
    // from what the store keeps, which the evaluator before it left.
    auto kept = unshared_.empty() ? notifications_->shared->kept()
                                  : std::unexpected(std::string("what this receiver told is not in the store yet"));
    auto adopted = kept ? notifications_->outbox.adopt(std::move(kept->threads), std::move(kept->silent), std::move(kept->heard))
                        : std::unexpected(kept.error());
    if (!adopted) {
      log_repeated("shared notices", Priority::Error, kNoticesUnreachable, {{"reason", adopted.error()}});
      evaluating = false;
    }
  }
  if (evaluating != evaluating_ || !evaluation_said_) {
    log(Priority::Info, evaluating ? "this receiver evaluates the fleet's rules" : "another receiver evaluates the fleet's rules");
    evaluation_said_ = true;
  }
  evaluating_ = evaluating;
}

std::vector<ComponentId> Receiver::muted(const Timestamp& now) const {
  return velkin_contracts::muted_at(document_.mutes, document_.state, document_.details, now);
}

void Receiver::keep(Told told) {
  if (auto added = notifications_->outbox.add(told); !added) {
    log_repeated("outbox", Priority::Error, "the outbox could not be written",
                 {{"notifications", std::to_string(told.deliveries.size())}, {"reason", added.error()}});
    return;
  }
  told_.append(std::move(told));
}

void Receiver::hand_over(Told told) {
  if (notifications_->shared == nullptr) return notifications_->deliverer.deliver(std::move(told.deliveries));
  if (!told.empty()) unshared_.push_back(std::move(told));
  if (unshared_.empty()) return;
  if (auto shared = notifications_->shared->share(unshared_); !shared) {
    log_repeated("shared notices", Priority::Error, kNoticesUnreachable,
                 {{"commits", std::to_string(unshared_.size())}, {"reason", shared.error()}});
    return;
  }
  for (const auto& t : unshared_) notifications_->outbox.done(t.deliveries, "shared");
  unshared_.clear();
}

Receiver::View Receiver::view() {
  return View{document_.state, fleet_->refresh(document_)};
}

void Receiver::serve(std::deque<Work>& reads) {
  for (auto& r : reads) r.read(view());
  reads.clear();
}

void Receiver::step() {
  if (stepped_.empty()) return;
  const View v = view();
  if (stepped_.front()(v, *document_.sources, document_.loads)) stepped_.pop_front();
}

void Receiver::serve_waiting_reads() {
  // From the document as it stands; with nothing to commit, a read in steps is done whole.
  std::deque<Work> reads;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->beat) {
        ++it;
        continue;
      }
      if (it->stepped) {
        stepped_.push_back(std::move(it->stepped));
      } else {
        reads.push_back(std::move(*it));
      }
      it = queue_.erase(it);
    }
  }
  serve(reads);
  while (!stepped_.empty()) step();
}

void Receiver::fail_all(std::deque<Work>& beats, const BeatRefusal& refusal) {
  if (refusal.reason == Refusal::StoreDown) {
    // Logged where the store failed.
  } else if (refusal.reason == Refusal::LockTimeout) {
    log_repeated("lock", Priority::Warning, "the state's lock was not had in time", {{"beats", std::to_string(beats.size())}});
  } else {
    log_repeated("commit", Priority::Error, "a commit failed",
                 {{"beats", std::to_string(beats.size())}, {"reason", refusal.message}});
    healthy_ = false;
  }
  for (auto& b : beats) {
    metrics_.refused(refusal.reason);
    b.done(std::unexpected(refusal));
  }
}

std::optional<std::string> Receiver::not_ready() const {
  if (!fleet_->readable()) return fleet_->not_ready();
  if (!healthy_) return "the last commit failed";
  return fleet_->not_ready();
}

double Receiver::last_commit_age_seconds() const {
  return static_cast<double>(steady_ns() - last_commit_ns_) / 1e9;
}

std::vector<std::optional<BeatRefusal>> Receiver::apply_beats(std::deque<Work>& beats, const Timestamp& now,
                                                              velkin_engine::Changes& changes, bool& changed) {
  VigilState& state = document_.state;
  std::vector<std::optional<BeatRefusal>> refusals;
  refusals.reserve(beats.size());
  for (auto& b : beats) {
    BeatRequest& r = *b.beat;
    if (!r.name_globs.empty() && !may_beat(r.name_globs, r.name.empty() ? name_in(state, r.component) : r.name)) {
      refusals.emplace_back(BeatRefusal{Refusal::Forbidden, "the token may not beat this component"});
      continue;
    }
    if (!r.name.empty()) {
      auto resolved = resolve(r.name);
      if (!resolved) {
        refusals.emplace_back(std::move(resolved).error());
        continue;
      }
      r.component = *resolved;
    }
    const auto component = state.components.find(r.component);
    const auto before = component == state.components.end() ? std::nullopt : std::optional(component->second.status);
    auto accepted = velkin_engine::beat(state, *document_.sources, r.component, r.status, r.sequence, now, changes);
    if (accepted) {
      // A change fires the rules it concerns at once, with the beat: an outage shorter than the
      // time between evaluations is told too.
      if (evaluate_every_.count() > 0 && evaluating_ && before != *accepted) {
        velkin_engine::evaluate_changed(state, *document_.alerts, {r.component}, now, changes);
        changed = true;
      }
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
  return refusals;
}

std::expected<ComponentId, BeatRefusal> Receiver::resolve(const std::string& name) {
  const auto ids = document_.named(name);
  if (ids.size() == 1) return ids.front();
  const std::string quoted = "'" + brask_contracts::visible(name) + "'";
  if (ids.empty()) {
    // Something like the start of an identifier: say how one is given.
    const bool hex = name.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
    return std::unexpected(BeatRefusal{
        Refusal::NoSource, "no component named " + quoted +
                               (hex ? " (an identifier is given whole: 36 characters, like "
                                      "67e55044-10b1-426f-9247-bb680e5fe0c8)"
                                    : "")});
  }
  std::string listed;
  for (const auto& id : ids) listed += (listed.empty() ? "" : ", ") + id.to_string();
  return std::unexpected(BeatRefusal{Refusal::Ambiguous, quoted + " names " + std::to_string(ids.size()) +
                                                             " components: " + listed + "; beat one by its identifier"});
}

void Receiver::answer(std::deque<Work>& beats, std::vector<std::optional<BeatRefusal>>& refusals) {
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (refusals[i]) {
      metrics_.refused(refusals[i]->reason);
      beats[i].done(std::unexpected(std::move(*refusals[i])));
    } else {
      ++metrics_.beats_accepted;
      beats[i].done(beats[i].beat->component);
    }
  }
}

void Receiver::commit(std::deque<Work>& beats, bool evaluate) {
  const auto started = std::chrono::steady_clock::now();
  metrics_.batch_size.observe(static_cast<double>(beats.size()));
  if (auto begun = fleet_->begin(document_, [&] { serve_waiting_reads(); }); !begun) return fail_all(beats, begun.error());
  take_evaluation_over();
  evaluate = evaluate && evaluating_;

  VigilState& state = document_.state;
  const Timestamp now = Timestamp::now();
  velkin_engine::Changes changes;
  const std::size_t first_new_alert = state.alerts.size();
  bool changed = false;  // a component's status
  auto refusals = apply_beats(beats, now, changes, changed);
  if (evaluate) velkin_engine::evaluation(state, *document_.alerts, now, changes);
  const CommitPlace place = fleet_->stage(changes);

  // What the commit tells, decided; what its outages tell is in the outbox before its changes
  // are kept, naming the commit, so that it is void if the commit is not kept.
  std::optional<Told> silence;
  std::optional<Threads> threads_before;
  std::optional<std::uint64_t> marked;  // the commit's number in the outbox
  if (tells()) {
    std::vector<ComponentId> beaten;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      if (!refusals[i]) beaten.push_back(beats[i].beat->component);
    }
    const auto receivers = notifications_->receivers.current();
    const auto muted_now = muted(now);
    const Threads threads = notifications_->outbox.threads();
    const std::set<ComponentId> silent = notifications_->outbox.silent();
    auto decided = velkin_notice_policy::decide(
        {state, *document_.sources, *document_.alerts,
         std::span<const AlertEvent>(state.alerts.begin() + static_cast<std::ptrdiff_t>(first_new_alert), state.alerts.end()),
         *receivers, now, muted_now, threads, silent, beaten, evaluate, changed, &document_.details,
         &notifications_->outbox.heard()});
    metrics_.notices_muted += decided.held_back;
    if (decided.held_by_dependencies) metrics_.notices_held_by_dependencies = *decided.held_by_dependencies;
    silence = std::move(decided.silence);
    if (!decided.outages.empty()) {
      // A commit that writes no changes cannot fail to: what it tells stands at once.
      std::expected<void, std::string> added;
      if (changes.empty()) {
        added = notifications_->outbox.add(decided.outages);
      } else if (auto numbered = notifications_->outbox.add(decided.outages, place)) {
        marked = *numbered;
        threads_before = threads;
      } else {
        added = std::unexpected(std::move(numbered).error());
      }
      if (!added) {
        // Notices that cannot be kept fail the commit, as changes that cannot be kept do.
        fleet_->abandon(document_);
        return fail_all(beats, BeatRefusal{Refusal::CommitFailed, "the outbox could not be written: " + added.error()});
      }
      told_.append(std::move(decided.outages));
    }
  }
  const auto mark = marked ? std::optional(CommitMark{notifications_->outbox.id(), *marked}) : std::nullopt;
  if (auto kept = fleet_->keep(document_, mark); !kept) {
    // What the commit would have told is void before its beats are answered.
    told_ = {};
    if (marked) {
      if (auto voided = notifications_->outbox.void_commit(*marked, std::move(*threads_before)); !voided) {
        log_repeated("outbox", Priority::Error, "the outbox could not be written", {{"reason", voided.error()}});
      }
    }
    return fail_all(beats, kept.error());
  }
  if (marked) notifications_->outbox.confirm(*marked);
  fleet_->release(document_);
  if (evaluate) ++metrics_.evaluations;
  healthy_ = true;
  last_commit_ns_ = steady_ns();
  // Silence and its end are no part of the state: recorded as told only once the commit is kept,
  // so that a commit that fails leaves them to the next one.
  if (silence && !silence->empty()) keep(std::move(*silence));
  if (notifications_ != nullptr) hand_over(std::exchange(told_, {}));
  const auto took = std::chrono::steady_clock::now() - started;
  metrics_.commit_seconds.observe(std::chrono::duration<double>(took).count());
  gather_time_ = std::clamp<std::chrono::steady_clock::duration>(took / 10, std::chrono::milliseconds(1),
                                                                 std::chrono::milliseconds(50));
  answer(beats, refusals);
}

}  // namespace velkind
