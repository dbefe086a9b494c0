// With a store that several receivers share, notifications are delivered by whichever receiver
// claims them: a commit's notices go into the store's queue, and every receiver claims the due
// ones there, for a lease that it renews while its deliverer holds them, and writes back their
// outcomes. When a receiver dies, another takes what it held once the leases run out; the
// idempotency key is the same, so a receiver told twice can tell.
//
// The evaluating receiver's outages under way and components told silent are kept in the store
// too, with the notices that change them: a receiver that takes the evaluation over goes on with
// them (repeats, resolutions, the end of a silence).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "deliverer.hpp"
#include "metrics.hpp"
#include "outbox.hpp"
#include "velkin_pg_store/shared_notices.hpp"

namespace velkind {

// What the log says while the store does not take or give notifications.
inline constexpr std::string_view kNoticesUnreachable = "the store's notifications cannot be reached";

class SharedNotices {
 public:
  // `lease`: how long a claim lasts unless renewed.
  SharedNotices(const std::string& url, std::chrono::seconds lease);
  SharedNotices(const SharedNotices&) = delete;
  SharedNotices& operator=(const SharedNotices&) = delete;
  // Stops claiming, writes the outcomes not written yet, and lets go of the claims still held
  // for another receiver to take at once.
  ~SharedNotices();

  // What commits told, in their order, kept in the store (from one thread, the commit's).
  [[nodiscard]] std::expected<void, std::string> share(std::span<const Told> told);
  // The outages under way and the components told silent, as the evaluator left them (the same thread).
  struct Kept {
    Threads threads;
    std::set<velkin_contracts::ComponentId> silent;
    std::set<velkin_contracts::ComponentId> heard;
  };
  [[nodiscard]] std::expected<Kept, std::string> kept();

  // Claims on a thread of its own, about once a second, the notifications to the receivers in
  // force (a receiver this one does not know is left to another), handing them to `deliverer`,
  // until stop(). Both must outlive that.
  void start(const ReceiversInForce& receivers, Deliverer& deliverer);
  void stop();
  // Outcomes of deliveries (from the deliverer's thread), written by the claiming thread.
  void done(std::span<const Delivery> deliveries, std::string_view outcome);
  // The store's deliveries without an outcome, as the last claim found them (from any thread).
  [[nodiscard]] OutboxFigures backlog() const;

 private:
  void run(const ReceiversInForce& receivers, Deliverer& deliverer);
  // Outcomes written, claims renewed when `renew_every` has passed since `renewed`, due
  // notifications claimed and handed over, the backlog counted.
  [[nodiscard]] std::expected<void, std::string> round(const ReceiversInForce& receivers, Deliverer& deliverer,
                                                       std::chrono::steady_clock::duration renew_every,
                                                       std::chrono::steady_clock::time_point& renewed);
  // Writes the outcomes handed over; those the store did not take wait for the next time.
  [[nodiscard]] std::expected<void, std::string> write_outcomes();

  velkin_pg_store::SharedNotices committing_;  // the commit thread's
  velkin_pg_store::SharedNotices claiming_;    // the claiming thread's, and the end's
  const std::chrono::seconds lease_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<velkin_pg_store::DeliveryOutcome> outcomes_;  // not written yet
  std::set<std::pair<std::string, std::string>> held_;     // handed over without an outcome written (the claiming thread's)
  std::thread thread_;
  std::atomic<std::size_t> backlog_ = 0;
  std::atomic<std::int64_t> oldest_due_ = 0;
};

}  // namespace velkind
