// With a store that several receivers share, notifications are delivered by whichever receiver
// claims them: a commit's notices go into the store's queue, and every receiver claims the due
// ones there, for a lease that it renews while its deliverer holds them, and writes back their
// outcomes. When a receiver dies, another takes what it held once the leases run out; the
// idempotency key is the same, so a receiver told twice can tell.
#pragma once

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
#include "outbox.hpp"
#include "velkin_pg_store/delivery_queue.hpp"

namespace velkind {

class SharedDeliveries {
 public:
  // `lease`: how long a claim lasts unless renewed.
  SharedDeliveries(const std::string& url, std::chrono::seconds lease);
  SharedDeliveries(const SharedDeliveries&) = delete;
  SharedDeliveries& operator=(const SharedDeliveries&) = delete;
  // Stops claiming, writes the outcomes not written yet, and lets go of the claims still held
  // for another receiver to take at once.
  ~SharedDeliveries();

  // Queues notifications in the store (from one thread, the commit's).
  [[nodiscard]] std::expected<void, std::string> share(std::span<const Delivery> deliveries);
  // Claims on a thread of its own, about once a second, handing what it claims to `deliverer`,
  // until stop(). The deliverer must outlive that.
  void start(Deliverer& deliverer);
  void stop();
  // Outcomes of deliveries (from the deliverer's thread), written by the claiming thread.
  void done(std::span<const Delivery> deliveries, std::string_view outcome);

 private:
  void run(Deliverer& deliverer);
  // Writes the outcomes handed over; false when the store did not take them (they wait).
  bool write_outcomes();

  velkin_pg_store::DeliveryQueue adding_;    // the commit thread's
  velkin_pg_store::DeliveryQueue claiming_;  // the claiming thread's, and the end's
  const std::chrono::seconds lease_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<velkin_pg_store::DeliveryOutcome> outcomes_;  // not written yet
  std::set<std::pair<std::string, std::string>> held_;     // handed over without an outcome written (the claiming thread's)
  std::thread thread_;
};

}  // namespace velkind
