#include "receiver.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "access.hpp"
#include "addressing.hpp"
#include "log.hpp"
#include "brask_contracts/json/value.hpp"
#include "velkin_engine/alerts.hpp"
#include "velkin_engine/beat.hpp"
#include "velkin_engine/health.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_state_store/journal_records.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkind {

using namespace velkin_contracts;
namespace store = velkin_state_store;

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What reads and readiness say while the store cannot be reached, and beats with "; try again";
// the store's own message is logged.
constexpr std::string_view kStoreDown = "the store cannot be reached";

std::string name_in(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  return it == state.components.end() ? std::string() : it->second.name;
}

}  // namespace

Receiver::Receiver(std::string path, std::size_t max_queue, Metrics& metrics, std::chrono::seconds evaluate_every,
                   Notifications* notifications, std::chrono::milliseconds lock_timeout,
                   CheckpointPolicy checkpoints, std::optional<std::string> store)
    : path_(std::move(path)),
      max_queue_(max_queue),
      metrics_(metrics),
      evaluate_every_(evaluate_every),
      notifications_(notifications),
      lock_timeout_(lock_timeout),
      last_commit_ns_(steady_ns()),
      checkpoints_(checkpoints),
      evaluates_(!store) {
  if (store) store_.emplace(std::move(*store), lock_timeout);
}

Receiver::~Receiver() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> Receiver::start() {
  // What the last commit told is told only if the commit was kept: its records are in the
  // journal or the store.
  const auto in_doubt = notifications_ != nullptr ? notifications_->outbox.in_doubt() : std::nullopt;
  bool in_doubt_kept = false;
  if (store_) {
    auto looked = store_->look(state_);
    if (!looked) return std::unexpected(std::move(looked).error());
    install(std::move(*looked->whole));
    store_looked_at_ = std::chrono::steady_clock::now();
    if (in_doubt) {
      auto last = store_->last_commit(notifications_->outbox.id());
      if (!last) return std::unexpected(std::move(last).error());
      in_doubt_kept = *last >= in_doubt->commit;
    }
  } else {
    auto target = store::resolve_links(path_);
    if (!target) return std::unexpected(std::move(target).error());
    journal_.emplace(*target);
    auto lock = lock_in_time();
    if (!lock) return std::unexpected(std::move(lock).error());
    if (!*lock) return std::unexpected("another program holds the state file's lock");
    std::optional<store::ReplayedJournal> replayed;
    if (auto loaded = reload_if_changed(true, &replayed); !loaded) return loaded;
    if (in_doubt && in_doubt->place.journal && replayed) {
      in_doubt_kept = store::JournalWriter::kept(*in_doubt->place.journal, *replayed);
    }
    (*lock)->release();
  }
  if (notifications_ != nullptr) {
    if (in_doubt && !in_doubt_kept) {
      log(Priority::Warning, "the last commit was not kept; what it would have told is not told",
          {{"commit", std::to_string(in_doubt->commit)}});
    }
    if (auto settled = notifications_->outbox.settle(in_doubt_kept); !settled) return settled;
    // Alerts the outbox holds but the state does not were fired by a commit that was never
    // saved: they are not told.
    std::set<std::string> fired;
    for (const auto& a : state_.alerts) fired.insert(a.alert_id.to_string());
    for (const Delivery& d : notifications_->outbox.pending()) {
      if (!d.alert.empty() && !fired.contains(d.alert)) notifications_->outbox.done(d, "dropped");
    }
    Outbox::Additions over;
    for (const auto& [rule, thread] : notifications_->outbox.threads()) {
      if (!fired.contains(thread.opened_by)) over.forgotten.push_back(rule);
    }
    if (auto added = notifications_->outbox.add(over); !added) return std::unexpected(added.error());
    if (notifications_->shared != nullptr) {
      notifications_->deliverer.start({});
      hand_over({notifications_->outbox.pending(), {}, {}, {}, {}});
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
      // While a checkpoint is written, often enough to install it soon after; else for the
      // next evaluation, or a checkpoint that falls due by age.
      auto until = std::chrono::steady_clock::now() + (checkpoint_ ? std::chrono::milliseconds(20) : std::chrono::seconds(1));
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
    if (store_) {
      (void)look_at_store(false);
    } else {
      tend_checkpoint(false);
    }
  }
  last_checkpoint();
  std::function<void()> drained;
  {
    const std::lock_guard lock(mutex_);
    drained = std::move(drained_);
  }
  if (drained) drained();
}

std::vector<ComponentId> Receiver::muted(const Timestamp& now) {
  const std::string path = store::mutes_path(path_);
  const auto identity = store::identify(path);
  if (identity != mutes_identity_) {
    if (auto read = store::read_mutes(path)) {
      mutes_ = std::move(*read);
      mutes_identity_ = identity;
    } else {
      log_repeated("mutes", Priority::Error, "the mutes could not be read; the last ones read stay",
                   {{"reason", read.error()}});
    }
  }
  std::vector<ComponentId> out;
  for (const auto& m : mutes_) {
    if (m.active(now)) out.push_back(m.component);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Delivery> Receiver::notice_deliveries(const std::vector<Notice>& notices, Addressing& addressing) const {
  std::vector<Delivery> deliveries;
  for (const Notice& n : notices) {
    const Thread& t = n.thread;
    const auto rule = std::find_if(state_.rules.begin(), state_.rules.end(), [&](const AlertRule& r) { return r.rule_id == t.rule; });
    if (rule == state_.rules.end()) continue;
    addressing.add(deliveries, {facts_of(n.kind, state_, t.component, rule->target, n.severity),
                                t.component,
                                t.rule,
                                t.key() + "/" + std::string(n.kind) + "/" + std::to_string(t.notices),
                                t.latest_alert,
                                {{"version", kPayloadVersion},
                                 {"kind", std::string(n.kind)},
                                 {"thread", t.key()},
                                 {"alert", t.latest_alert},
                                 {"rule", t.rule.to_string()},
                                 {"component", t.component.to_string()},
                                 {"name", name_in(state_, t.component)},
                                 {"status", std::string(to_text(n.status))},
                                 {"severity", std::string(to_text(n.severity))},
                                 {"started_at", t.started_at.to_rfc3339()},
                                 {"at", addressing.now().to_rfc3339()}},
                                t.receivers});
  }
  return deliveries;
}

void Receiver::silence_deliveries(std::vector<Delivery>& deliveries, const std::vector<ComponentId>& components,
                                  std::string_view kind, Addressing& addressing, const Timestamp& now) const {
  const std::int64_t at = now.unix_seconds();
  // Routed by the component, with the targets and severities of its enabled rules.
  for (const ComponentId& c : components) {
    const auto component = state_.components.find(c);
    NoticeFacts facts{kind, component == state_.components.end() ? std::string_view() : component->second.name, {}, {}};
    for (const std::size_t position : alerts_->rules_of(c)) {
      const AlertRule& rule = state_.rules[position];
      if (!rule.enabled) continue;
      facts.targets.push_back(&rule.target);
      facts.severities.push_back(rule.severity);
    }
    addressing.add(deliveries, {std::move(facts),
                                c,
                                std::nullopt,
                                std::string(kind) + "-" + c.to_string() + "-" + std::to_string(at),
                                {},
                                {{"version", kPayloadVersion},
                                 {"kind", std::string(kind)},
                                 {"component", c.to_string()},
                                 {"name", name_in(state_, c)},
                                 {"at", now.to_rfc3339()}},
                                {}});
  }
}

void Receiver::keep(Outbox::Additions additions) {
  // Of a commit that was kept: should they not be written, the next evaluation finds the same.
  if (auto added = notifications_->outbox.add(additions); !added) {
    log_repeated("outbox", Priority::Error, "the outbox could not be written",
                 {{"notifications", std::to_string(additions.deliveries.size())}, {"reason", added.error()}});
    return;
  }
  told_.append(std::move(additions));
}

void Receiver::hand_over(Outbox::Additions told) {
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

bool Receiver::look_at_store(bool commit) {
  const auto now = std::chrono::steady_clock::now();
  if (!commit && now - store_looked_at_ < std::chrono::seconds(1)) return readable_;
  store_looked_at_ = now;
  auto looked = commit ? store_->begin(state_) : store_->look(state_);
  if (!looked) {
    if (readable_) log(Priority::Error, "the store cannot be reached; beats are answered 503", {{"reason", looked.error()}});
    readable_ = false;
    return false;
  }
  if (!readable_) log(Priority::Info, "the store can be reached again");
  readable_ = true;
  if (notifications_ != nullptr && !unshared_.empty()) hand_over({});
  if (looked->whole) {
    install(std::move(*looked->whole));
  } else if (looked->alerts_added > 0) {
    alerts_.emplace(state_);  // fired by another receiver
  }
  // One receiver of those sharing the store evaluates the rules and fires alerts; the others
  // take beats.
  bool evaluating = store_->evaluates();
  if (evaluating && !evaluates_ && notifications_ != nullptr) {
    // Taking the evaluation over: what this receiver told is all in the store, and it goes on
    // from what the store keeps, which the evaluator before it left.
    auto kept = unshared_.empty() ? notifications_->shared->kept()
                                  : std::unexpected(std::string("what this receiver told is not in the store yet"));
    auto adopted = kept ? notifications_->outbox.adopt(std::move(kept->threads), std::move(kept->silent))
                        : std::unexpected(kept.error());
    if (!adopted) {
      log_repeated("shared notices", Priority::Error, kNoticesUnreachable,
                   {{"reason", adopted.error()}});
      evaluating = false;
    }
  }
  if (evaluating != evaluates_ || !evaluation_said_) {
    log(Priority::Info, evaluating ? "this receiver evaluates the fleet's rules" : "another receiver evaluates the fleet's rules");
    evaluation_said_ = true;
  }
  evaluates_ = evaluating;
  return true;
}

void Receiver::install(VigilState state) {
  sources_.reset();
  state_ = std::move(state);
  sources_.emplace(state_);
  alerts_.emplace(state_);
  ++loads_;
  loaded_ = true;
  readable_ = true;
}

std::expected<void, std::string> Receiver::reload_if_changed(bool locked, std::optional<store::ReplayedJournal>* replayed) {
  // The store's fleet is looked at apart (look_at_store).
  if (store_) return readable_ ? std::expected<void, std::string>() : std::unexpected(std::string(kStoreDown));
  const auto identity = store::identify(path_);
  const bool current = loaded_ && identity == identity_ && (!locked_load_ || journal_->intact());
  if (current && (!locked || locked_load_)) return {};
  // The last document read stays until a new one is had: reads answer from it meanwhile.
  auto loaded = store::load_state_and_journal(path_, store::Reading::Copied,
                                              locked ? store::JournalUse::Appending : store::JournalUse::Reading);
  if (!loaded) {
    readable_ = false;
    return std::unexpected(std::move(loaded).error());
  }
  if (!loaded->journal.foreign.empty()) {
    log(Priority::Warning, "journal segments of another version of the state file were set aside",
        {{"segments", std::to_string(loaded->journal.foreign.size())}, {"first", loaded->journal.foreign.front().path}});
  }
  install(std::move(loaded->state));
  identity_ = identity;
  checkpoint_.reset();  // of a document now replaced
  locked_load_ = locked;
  if (locked) journal_->resume(loaded->journal);
  if (replayed != nullptr) *replayed = std::move(loaded->journal);
  return {};
}

void Receiver::serve(std::deque<Work>& reads) {
  for (auto& r : reads) {
    auto loaded = reload_if_changed(false);
    r.read(View{state_, loaded ? std::nullopt : std::optional(std::move(loaded).error())});
  }
  reads.clear();
}

void Receiver::step() {
  if (stepped_.empty()) return;
  auto loaded = reload_if_changed(false);
  const View view{state_, loaded ? std::nullopt : std::optional(std::move(loaded).error())};
  if (stepped_.front()(view, *sources_, loads_)) stepped_.pop_front();
}

void Receiver::fail_all(std::deque<Work>& beats, Refusal reason, const std::string& message) {
  if (reason == Refusal::StoreDown) {
    // Logged where the store failed.
  } else if (reason == Refusal::LockTimeout) {
    log_repeated("lock", Priority::Warning, "the state's lock was not had in time",
                 {{"beats", std::to_string(beats.size())}, {"waited_ms", std::to_string(lock_timeout_.count())}});
  } else {
    log_repeated("commit", Priority::Error, "a commit failed", {{"beats", std::to_string(beats.size())}, {"reason", message}});
    healthy_ = false;
  }
  for (auto& b : beats) {
    metrics_.refused(reason);
    b.done(std::unexpected(BeatRefusal{reason, message}));
  }
}

std::expected<std::optional<store::StateLock>, std::string> Receiver::lock_in_time() {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + lock_timeout_;
  auto waited = [&] {
    const auto took = std::chrono::steady_clock::now() - started;
    metrics_.lock_wait_microseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    lock_waiting_since_ns_ = 0;
  };
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    auto taken = store::StateLock::try_acquire(path_);
    if (!taken || *taken) {
      waited();
      if (taken) lock_timed_out_ = false;
      return taken;
    }
    if (lock_waiting_since_ns_ == 0) lock_waiting_since_ns_ = steady_ns();
    if (std::chrono::steady_clock::now() >= deadline) {
      waited();
      lock_timed_out_ = true;
      return std::optional<store::StateLock>();
    }
    // Reads go on meanwhile, from the document as it stands; with nothing to commit, a read in
    // steps is done whole.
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
    std::this_thread::sleep_for(pause);
  }
}

std::optional<std::string> Receiver::not_ready() const {
  if (!readable_) return store_ ? std::string(kStoreDown) : "the state file cannot be read";
  if (!healthy_) return "the last commit failed";
  const std::int64_t since = lock_waiting_since_ns_;
  if (lock_timed_out_ || (since != 0 && steady_ns() - since > std::chrono::nanoseconds(lock_timeout_).count())) {
    return "another program has held the state's lock for longer than the lock timeout";
  }
  return std::nullopt;
}

double Receiver::last_commit_age_seconds() const {
  return static_cast<double>(steady_ns() - last_commit_ns_) / 1e9;
}

std::vector<std::optional<BeatRefusal>> Receiver::apply_beats(const std::deque<Work>& beats, const Timestamp& now,
                                                              velkin_engine::Changes& records, bool& changed) {
  std::vector<std::optional<BeatRefusal>> refusals;
  refusals.reserve(beats.size());
  for (const auto& b : beats) {
    const BeatRequest& r = *b.beat;
    if (!r.name_globs.empty() && !may_beat(r.name_globs, name_in(state_, r.component))) {
      refusals.emplace_back(BeatRefusal{Refusal::Forbidden, "the token may not beat this component"});
      continue;
    }
    const auto component = state_.components.find(r.component);
    const auto before = component == state_.components.end() ? std::nullopt : std::optional(component->second.status);
    auto accepted = velkin_engine::beat(state_, *sources_, r.component, r.status, r.sequence, now, records);
    if (accepted) {
      // A change fires the rules it concerns at once, with the beat: an outage shorter than the
      // time between evaluations is told too.
      if (evaluate_every_.count() > 0 && evaluates_ && before != *accepted) {
        velkin_engine::evaluate_changed(state_, *alerts_, {r.component}, now, records);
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

Receiver::Silence Receiver::find_silence(const std::deque<Work>& beats,
                                         const std::vector<std::optional<BeatRefusal>>& refusals, bool evaluate,
                                         const Timestamp& now) const {
  // Among the components with a heartbeat source (or those with an enabled rule, if the receivers
  // file says so): a component found overdue by the evaluation goes silent once, unless a
  // maintenance window covers it or it is disabled; an accepted beat brings it back, unless
  // another of its sources is still overdue.
  Silence silence;
  const auto was_silent = notifications_->outbox.silent();
  std::optional<std::vector<ComponentId>> overdue;
  auto is_overdue = [&](const ComponentId& c) {
    if (!overdue) overdue = velkin_engine::overdue_components(state_, now);
    return std::binary_search(overdue->begin(), overdue->end(), c);
  };
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const ComponentId& c = beats[i].beat->component;
    if (refusals[i] || !was_silent.contains(c) || std::find(silence.back.begin(), silence.back.end(), c) != silence.back.end()) {
      continue;
    }
    if (!is_overdue(c)) silence.back.push_back(c);
  }
  if (!evaluate) return silence;
  // A beat another program took (velkinctl, another receiver) ends a silence too.
  for (const ComponentId& c : was_silent) {
    if (sources_->first(c) && !is_overdue(c) &&
        std::find(silence.back.begin(), silence.back.end(), c) == silence.back.end()) {
      silence.back.push_back(c);
    }
  }
  std::vector<ComponentId> candidates;
  if (notifications_->receivers.current()->silence_for_all()) {
    if (!overdue) overdue = velkin_engine::overdue_components(state_, now);
    candidates = *overdue;
  } else {
    for (const auto& rule : state_.rules) {
      const ComponentId& c = rule.component_id;
      if (rule.enabled && is_overdue(c) && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) {
        candidates.push_back(c);
      }
    }
  }
  const velkin_engine::StatusLookup statuses(state_, now);
  for (const ComponentId& c : candidates) {
    const auto component = state_.components.find(c);
    if (was_silent.contains(c) || component == state_.components.end()) continue;
    const ComponentStatus status = statuses.of(c, component->second);
    if (status != ComponentStatus::Maintenance && status != ComponentStatus::Disabled) silence.silent.push_back(c);
  }
  return silence;
}

void Receiver::answer(std::deque<Work>& beats, std::vector<std::optional<BeatRefusal>>& refusals) {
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

void Receiver::commit(std::deque<Work>& beats, bool evaluate) {
  const auto started = std::chrono::steady_clock::now();
  metrics_.batch_size.observe(static_cast<double>(beats.size()));
  std::optional<store::StateLock> lock;
  if (store_) {
    if (!look_at_store(true)) return fail_all(beats, Refusal::StoreDown, std::string(kStoreDown) + "; try again");
    evaluate = evaluate && evaluates_;
  } else {
    auto taken = lock_in_time();
    if (!taken) return fail_all(beats, Refusal::CommitFailed, taken.error());
    if (!*taken) return fail_all(beats, Refusal::LockTimeout, "another program holds the state file's lock; try again");
    lock.emplace(std::move(**taken));
    if (auto loaded = reload_if_changed(true); !loaded) return fail_all(beats, Refusal::CommitFailed, loaded.error());
  }

  const Timestamp now = Timestamp::now();
  velkin_engine::Changes records;
  const std::size_t first_new_alert = state_.alerts.size();
  bool changed = false;  // a component's status
  auto refusals = apply_beats(beats, now, records, changed);
  std::optional<Silence> silence;
  if (tells()) silence = find_silence(beats, refusals, evaluate, now);
  if (evaluate) velkin_engine::evaluation(state_, *alerts_, now, records);
  const std::string batch = store_ ? std::string() : store::encode_batch(records);
  // The notices of the alerts fired are in the outbox before the journal holds the alerts,
  // naming the commit: if it is not kept, they are void.
  std::optional<Threads> threads_before;
  std::optional<std::uint64_t> marked;  // the commit's number in the outbox
  if (tells() && (evaluate || changed || state_.alerts.size() > first_new_alert)) {
    Threads threads = notifications_->outbox.threads();
    threads_before = threads;
    const std::span<const AlertEvent> fired(state_.alerts.begin() + static_cast<std::ptrdiff_t>(first_new_alert),
                                            state_.alerts.end());
    const auto receivers = notifications_->receivers.current();
    Tending tending = tend(threads, state_, fired, *alerts_, *receivers, now);
    const auto muted_now = muted(now);
    Addressing addressing(*receivers, state_, now, muted_now, metrics_.notices_muted);
    Outbox::Additions additions{notice_deliveries(tending.notices, addressing), {}, {}, std::move(tending.changed),
                                std::move(tending.forgotten)};
    if (!additions.empty()) {
      // A commit that writes no records cannot fail to: what it tells stands at once.
      std::expected<void, std::string> added;
      if (records.empty()) {
        added = notifications_->outbox.add(additions);
      } else if (auto numbered = notifications_->outbox.add(
                     additions, store_ ? CommitPlace{} : CommitPlace{journal_->position_of(batch)})) {
        marked = *numbered;
      } else {
        added = std::unexpected(std::move(numbered).error());
      }
      if (!added) {
        // Notices that cannot be kept fail the commit, as a journal that cannot be written does.
        loaded_ = false;
        if (store_) store_->abandon();
        return fail_all(beats, Refusal::CommitFailed, "the outbox could not be written: " + added.error());
      }
      told_.append(std::move(additions));
    }
  }
  const auto mark = marked ? std::optional(velkin_pg_store::FleetSession::CommitMark{notifications_->outbox.id(), *marked})
                           : std::nullopt;
  if (auto saved = store_ ? store_->commit(state_, records, mark) : journal_->append(batch); !saved) {
    // The journal (or the store) is as it was; so is the document once it is read again, and
    // what the commit would have told is void before its beats are answered.
    loaded_ = false;  // read again before the next commit
    told_ = {};
    if (marked) {
      if (auto voided = notifications_->outbox.void_commit(*marked, std::move(*threads_before)); !voided) {
        log_repeated("outbox", Priority::Error, "the outbox could not be written", {{"reason", voided.error()}});
      }
    }
    if (!store_) return fail_all(beats, Refusal::CommitFailed, saved.error());
    // Its beats are in the document until the store's fleet is read again.
    log(Priority::Error, "the store did not take a commit; beats are answered 503", {{"reason", saved.error()}});
    readable_ = false;
    return fail_all(beats, Refusal::StoreDown, std::string(kStoreDown) + "; try again");
  }
  if (marked) notifications_->outbox.confirm(*marked);
  if (lock) {
    metrics_.journal_bytes = journal_->size();
    tend_checkpoint(true);
    lock->release();
  }
  healthy_ = true;
  last_commit_ns_ = steady_ns();
  // Silence and its end are no part of the state: told, and recorded as told, only once the
  // commit is kept, so that a commit that fails leaves them to the next one.
  if (silence) {
    std::vector<Delivery> told;
    const auto receivers = notifications_->receivers.current();
    const auto muted_now = muted(now);
    Addressing addressing(*receivers, state_, now, muted_now, metrics_.notices_muted);
    silence_deliveries(told, silence->silent, "silent", addressing, now);
    silence_deliveries(told, silence->back, "back", addressing, now);
    keep({std::move(told), std::move(silence->silent), std::move(silence->back), {}, {}});
  }
  if (notifications_ != nullptr) hand_over(std::exchange(told_, {}));
  const auto took = std::chrono::steady_clock::now() - started;
  metrics_.commit_seconds.observe(std::chrono::duration<double>(took).count());
  gather_time_ = std::clamp<std::chrono::steady_clock::duration>(took / 10, std::chrono::milliseconds(1),
                                                                 std::chrono::milliseconds(50));
  answer(beats, refusals);
}

void Receiver::tend_checkpoint(bool locked) {
  if (!checkpoint_) {
    if (!locked) start_checkpoint();
    return;
  }
  if (locked) return finish_checkpoint();
  if (!checkpoint_->finished()) return;
  auto lock = lock_in_time();
  if (!lock || !*lock) return;  // installed after a later commit
  if (auto loaded = reload_if_changed(true); !loaded) return;
  if (checkpoint_) finish_checkpoint();
}

void Receiver::start_checkpoint() {
  if (!locked_load_ || journal_->size() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t file_size = identity_ ? static_cast<std::uint64_t>(identity_->size) : 0;
  const std::uint64_t bytes = checkpoints_.bytes != 0 ? checkpoints_.bytes : std::max<std::uint64_t>(1 << 20, file_size / 2);
  if (now < next_checkpoint_try_ || (journal_->size() < bytes && now - journal_->oldest() < checkpoints_.every)) return;
  checkpoint_holds_ = journal_->cut();
  auto started = Checkpoint::start(path_, state_);
  if (!started) {
    log_repeated("checkpoint", Priority::Error, "a checkpoint could not start", {{"reason", started.error()}});
    next_checkpoint_try_ = now + std::chrono::seconds(30);
    return;
  }
  checkpoint_ = std::move(*started);
}

void Receiver::finish_checkpoint() {
  if (!checkpoint_->finished()) return;
  const auto checkpoint = std::move(checkpoint_);
  const auto& written = checkpoint->finished();
  auto installed = [&]() -> std::expected<bool, std::string> {
    if (!*written) return std::unexpected(written->error());
    // A file that another program replaced meanwhile stays: its next load holds the journal.
    if (store::identify(path_) != identity_ || !journal_->intact()) return false;
    if (auto named = journal_->name_file(**written); !named) return std::unexpected(named.error());
    if (auto renamed = checkpoint->install(); !renamed) return std::unexpected(renamed.error());
    return true;
  }();
  if (!installed) {
    log_repeated("checkpoint", Priority::Error, "a checkpoint failed; the journal keeps every beat",
                 {{"reason", installed.error()}});
    loaded_ = false;  // the journal is read again before the next commit
    next_checkpoint_try_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return;
  }
  if (!*installed) return;
  identity_ = store::identify(path_);
  journal_->checkpointed(checkpoint_holds_);
  metrics_.journal_bytes = journal_->size();
  ++metrics_.checkpoints;
}

void Receiver::last_checkpoint() {
  checkpoint_.reset();
  if (!journal_ || store::list_segments(journal_->target()).empty()) return;
  auto lock = lock_in_time();
  std::optional<std::string> failure;
  if (!lock) failure = lock.error();
  else if (!*lock) failure = "another program holds the state file's lock";
  else if (auto loaded = reload_if_changed(true); !loaded) failure = loaded.error();
  else if (journal_->size() == 0) return;
  else if (auto saved = store::save_state(path_, state_); !saved) failure = saved.error();
  if (failure) {
    log(Priority::Warning, "the journal stays beside the state file; the next load applies it", {{"reason", *failure}});
  }
}

}  // namespace velkind
