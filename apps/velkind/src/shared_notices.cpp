/*
 * Holds a receiver's share of a notification queue kept in a shared store. The commit thread
 * writes what commits told through `committing_`, and reads it back with kept(). A claiming thread
 * started by start() runs rounds through `claiming_`. Each round writes back the outcomes that
 * done() queued, renews the leases while anything is held, claims due notifications for the
 * receivers known here and passes them to the deliverer. It also keeps backlog figures for any
 * thread to read. `mutex_` guards `outcomes_` and `stopping_`, while `held_` belongs to the
 * claiming thread alone.
 */
#include "shared_notices.hpp"

#include <unistd.h>

#include <array>

#include "brask_error/try.hpp"
#include "log.hpp"

namespace velkind {

namespace {

constexpr std::size_t kClaimAtOnce = 100;
constexpr auto kClaimEvery = std::chrono::seconds(1);

// What names this receiver's claims: its host and process.
std::string holder() {
  std::array<char, 256> host{};
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is cut short; on failure the name is empty and the holder is just
  // ":PID".
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(::getpid());
}

}  // namespace

SharedNotices::SharedNotices(const std::string& url, std::chrono::seconds lease)
    : committing_(url, holder(), lease), claiming_(url, holder(), lease), lease_(lease) {}

SharedNotices::~SharedNotices() {
  stop();
  // stop() has joined the claiming thread, so this thread writes the last outcomes itself; the
  // release is tried only when the write succeeds, and otherwise the claims simply wait out their
  // lease.
  if (!write_outcomes() || !claiming_.release()) {
    log(Priority::Warning, "stopped with notifications claimed; another receiver sends them once their lease is over");
  }
}

std::expected<void, std::string> SharedNotices::share(std::span<const Told> told) {
  std::vector<velkin_pg_store::NoticeChanges> changes;
  for (const Told& a : told) {
    auto& c = changes.emplace_back();
    for (const Delivery& d : a.deliveries) {
      // An entry with no group is queued as due at its first_at; a grouped one at its due.
      c.deliveries.push_back({d.key, d.receiver, entry_of(d), d.group.empty() ? d.first_at : d.due});
    }
    for (const Thread& t : a.threads) c.threads.emplace_back(t.rule.to_string(), entry_of(t));
    for (const auto& rule : a.forgotten) c.forgotten.push_back(rule.to_string());
    for (const auto& id : a.silent) c.silent.push_back(id.to_string());
    for (const auto& id : a.back) c.back.push_back(id.to_string());
    for (const auto& id : a.heard) c.heard.push_back(id.to_string());
  }
  return committing_.add(changes);
}

std::expected<SharedNotices::Kept, std::string> SharedNotices::kept() {
  auto stored = committing_.kept();
  if (!stored) return std::unexpected(stored.error());
  Kept kept;
  for (const auto& entry : stored->threads) {
    // Entries that cannot be read are dropped, and a later entry for the same rule replaces an
    // earlier one.
    if (auto thread = thread_of(entry)) kept.threads.insert_or_assign(thread->rule, std::move(*thread));
  }
  for (const auto& id : stored->silent) {
    if (auto component = velkin_contracts::ComponentId::from_str(id)) kept.silent.insert(*component);
  }
  for (const auto& id : stored->heard) {
    if (auto component = velkin_contracts::ComponentId::from_str(id)) kept.heard.insert(*component);
  }
  return kept;
}

void SharedNotices::start(const ReceiversInForce& receivers, Deliverer& deliverer) {
  thread_ = std::thread([this, &receivers, &deliverer] { run(receivers, deliverer); });
}

void SharedNotices::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The joinable check lets stop() run before start() or a second time, as the destructor does
  // after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void SharedNotices::done(std::span<const Delivery> deliveries, std::string_view outcome) {
  const std::lock_guard lock(mutex_);
  // Only queued here; the claiming thread writes these at the start of its next round.
  for (const Delivery& d : deliveries) outcomes_.push_back({d.key, d.receiver, std::string(outcome)});
}

OutboxFigures SharedNotices::backlog() const {
  const std::int64_t oldest = oldest_due_;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // An oldest_due_ of 0 means no backlog was found; otherwise the age is clamped at 0, e.g. now
  // 1000 and oldest 940 give 60 seconds.
  return {backlog_, oldest == 0 ? 0 : std::max<std::int64_t>(0, now - oldest)};
}

std::expected<void, std::string> SharedNotices::write_outcomes() {
  std::vector<velkin_pg_store::DeliveryOutcome> outcomes;
  {
    const std::lock_guard lock(mutex_);
    outcomes.swap(outcomes_);
  }
  if (auto written = claiming_.finish(outcomes); !written) {
    const std::lock_guard lock(mutex_);
    // Put back in front, so they stay ahead of outcomes done() added while the store was being
    // written.
    outcomes_.insert(outcomes_.begin(), outcomes.begin(), outcomes.end());
    return written;
  }
  // A pair leaves `held_` only once the store has its outcome, so a reclaim of something still
  // unfinished is not handed over twice.
  for (const auto& o : outcomes) held_.erase({o.key, o.receiver});
  return {};
}

void SharedNotices::run(const ReceiversInForce& receivers, Deliverer& deliverer) {
  // A claim is renewed well before its lease runs out, while the deliverer holds it (a delivery
  // tried again later included).
  const auto renew_every = std::max<std::chrono::steady_clock::duration>(lease_ / 3, std::chrono::milliseconds(500));
  auto renewed = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The lock is let go during the round so done() and stop() are not held up by store calls.
    lock.unlock();
    if (auto done = round(receivers, deliverer, renew_every, renewed); !done) {
      log_repeated("shared notices", Priority::Error, kNoticesUnreachable, {{"reason", done.error()}});
    }
    lock.lock();
    // Waking at least every `renew_every` keeps renewals on time; the predicate lets stop() end
    // the wait at once.
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kClaimEvery, renew_every), [&] { return stopping_; });
  }
}

std::expected<void, std::string> SharedNotices::round(const ReceiversInForce& receivers, Deliverer& deliverer,
                                                      std::chrono::steady_clock::duration renew_every,
                                                      std::chrono::steady_clock::time_point& renewed) {
  // If the outcomes cannot be written, the round ends with that error, with no renewal and no
  // claim.
  TRY_VOID(write_outcomes());
  const auto now = std::chrono::steady_clock::now();
  if (!held_.empty() && now - renewed >= renew_every) {
    TRY_VOID(claiming_.renew());
    renewed = now;
  }
  std::vector<std::string> known;
  // Only notifications to these receivers are claimed; the rest stay for a receiver that knows
  // them.
  for (const ReceiverSpec& r : receivers.current()->all()) known.push_back(r.name);
  std::vector<Delivery> mine;
  const auto claimed = TRY(claiming_.claim(kClaimAtOnce, known));
  for (const auto& q : claimed) {
    if (!held_.insert({q.key, q.receiver}).second) continue;  // held still: its claim ran out meanwhile
    if (auto d = delivery_of(q.entry)) {
      mine.push_back(std::move(*d));
    } else {
      log(Priority::Error, "a notification in the store cannot be read", {{"key", q.key}, {"receiver", q.receiver}});
      // An unreadable entry gets the outcome "unreadable", written next round, so it is not
      // claimed again; until then it stays in `held_`.
      const std::lock_guard lock(mutex_);
      outcomes_.push_back({q.key, q.receiver, "unreadable"});
    }
  }
  deliverer.deliver(std::move(mine));
  // Stored in atomics so backlog() can read them from any thread.
  const auto backlog = TRY(claiming_.backlog());
  backlog_ = backlog.deliveries;
  oldest_due_ = backlog.oldest_due;
  return {};
}

}  // namespace velkind
