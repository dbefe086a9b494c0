/*
 * Shares deliveries among receivers through a store. share queues them through adding_. The thread
 * started by start repeatedly writes back the outcomes that done collected, renews claims while
 * any are held, claims up to 100 at a time through claiming_, and hands the readable ones to the
 * deliverer. held_ records each key and receiver pair that is claimed and not yet finished, so a
 * pair claimed again is not delivered twice. mutex_ guards stopping_ and outcomes_; held_ is
 * touched only by the loop thread, and by the destructor after stop has joined it.
 */
#include "shared_deliveries.hpp"

#include <unistd.h>

#include <array>

#include "log.hpp"

namespace velkind {

namespace {

constexpr std::size_t kClaimAtOnce = 100;
constexpr auto kClaimEvery = std::chrono::seconds(1);

// What names this receiver's claims: its host and process.
std::string holder() {
  std::array<char, 256> host{};
  // Passing size-1 keeps the last byte zero, so a truncated name still ends in a terminator. On
  // failure the host is empty, giving ":PID".
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  return std::string(host.data()) + ":" + std::to_string(::getpid());
}

}  // namespace

SharedDeliveries::SharedDeliveries(const std::string& url, std::chrono::seconds lease)
    : adding_(url, holder(), lease), claiming_(url, holder(), lease), lease_(lease) {}

SharedDeliveries::~SharedDeliveries() {
  stop();
  if (!write_outcomes() || !claiming_.release()) {
    log(Priority::Warning, "stopped with notifications claimed; another receiver sends them once their lease is over");
  }
}

std::expected<void, std::string> SharedDeliveries::share(std::span<const Delivery> deliveries) {
  std::vector<velkin_pg_store::QueuedDelivery> queued;
  // A delivery without a group is queued at first_at, and a grouped one at its due time.
  for (const Delivery& d : deliveries) queued.push_back({d.key, d.receiver, entry_of(d), d.group.empty() ? d.first_at : d.due});
  return adding_.add(queued);
}

void SharedDeliveries::start(Deliverer& deliverer) {
  // deliverer is captured by reference and must outlive the thread, which stop joins.
  thread_ = std::thread([this, &deliverer] { run(deliverer); });
}

void SharedDeliveries::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The joinable check lets the destructor call stop after an explicit stop, or when start was
  // never called.
  if (thread_.joinable()) thread_.join();
}

void SharedDeliveries::done(std::span<const Delivery> deliveries, std::string_view outcome) {
  const std::lock_guard lock(mutex_);
  for (const Delivery& d : deliveries) outcomes_.push_back({d.key, d.receiver, std::string(outcome)});
}

bool SharedDeliveries::write_outcomes() {
  std::vector<velkin_pg_store::DeliveryOutcome> outcomes;
  {
    const std::lock_guard lock(mutex_);
    // The list is swapped out under the lock so that finish runs unlocked while done can keep
    // appending.
    outcomes.swap(outcomes_);
  }
  if (auto written = claiming_.finish(outcomes); !written) {
    log_repeated("shared deliveries", Priority::Error, "the store's notifications cannot be reached",
                 {{"reason", written.error()}});
    const std::lock_guard lock(mutex_);
    // On failure the batch is put back ahead of outcomes added meanwhile, to be retried on the
    // next pass, and held_ keeps those pairs.
    outcomes_.insert(outcomes_.begin(), outcomes.begin(), outcomes.end());
    return false;
  }
  // A pair is released from held_ only once its outcome is written.
  for (const auto& o : outcomes) held_.erase({o.key, o.receiver});
  return true;
}

void SharedDeliveries::run(Deliverer& deliverer) {
  // A claim is renewed well before its lease runs out, while the deliverer holds it (a delivery
  // tried again later included).
  const auto renew_every = std::max<std::chrono::steady_clock::duration>(lease_ / 3, std::chrono::milliseconds(500));
  auto renewed = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    if (write_outcomes()) {
      const auto now = std::chrono::steady_clock::now();
      std::expected<void, std::string> kept;
      // kept starts as a success, so claiming goes ahead when nothing is held or no renewal is due
      // yet.
      if (!held_.empty() && now - renewed >= renew_every) {
        kept = claiming_.renew();
        if (kept) renewed = now;
      }
      // A failed renewal skips claiming for this pass and is logged like a failed claim.
      auto claimed = kept ? claiming_.claim(kClaimAtOnce)
                          : std::expected<std::vector<velkin_pg_store::QueuedDelivery>, std::string>(std::unexpected(kept.error()));
      if (!claimed) {
        log_repeated("shared deliveries", Priority::Error, "the store's notifications cannot be reached",
                     {{"reason", claimed.error()}});
      } else {
        std::vector<Delivery> mine;
        for (const auto& q : *claimed) {
          // insert fails when the pair is already held. That delivery is then skipped, since the
          // deliverer still has it.
          if (!held_.insert({q.key, q.receiver}).second) continue;  // held still: its claim ran out meanwhile
          if (auto d = delivery_of(q.entry)) {
            mine.push_back(std::move(*d));
          } else {
            log(Priority::Error, "a notification in the store cannot be read", {{"key", q.key}, {"receiver", q.receiver}});
            const std::lock_guard held(mutex_);
            // An entry that cannot be read is finished with the outcome "unreadable", to be
            // written back on the next pass.
            outcomes_.push_back({q.key, q.receiver, "unreadable"});
          }
        }
        deliverer.deliver(std::move(mine));
      }
    }
    lock.lock();
    // Waits at most the shorter of 1 s and renew_every. stop wakes it early.
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kClaimEvery, renew_every), [&] { return stopping_; });
  }
}

}  // namespace velkind
