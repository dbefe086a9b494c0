// The notifications that receivers sharing a store deliver, queued in the store: whichever
// receiver claims a due one delivers it, for a lease that it renews while it holds the claim,
// so that no transaction stays open across a delivery; a claim whose holder died is taken by
// another receiver once the lease is over (delivery is at least once). Finished deliveries are
// kept a week. One connection, opened when needed and again when lost; one thread at a time.
//
//   DeliveryQueue queue(url, "host-a:4242", 30s);
//   queue.add(deliveries);           // as a commit tells them
//   auto mine = queue.claim(100);    // ... delivered ...
//   queue.renew();                   // now and then, while they are
//   queue.finish(outcomes);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velkin_pg_store {

struct QueuedDelivery {
  std::string key;       // with `receiver`, the delivery's identity
  std::string receiver;
  std::string entry;     // the delivering program's record of it, kept as it is
  std::int64_t due = 0;  // unix seconds: claimed no earlier
};

struct DeliveryOutcome {
  std::string key, receiver, outcome;
};

class DeliveryQueue {
 public:
  // `holder` names the claims of this queue's program; a claim lasts `lease` unless renewed.
  DeliveryQueue(std::string url, std::string holder, std::chrono::seconds lease);
  DeliveryQueue(DeliveryQueue&&) noexcept;
  DeliveryQueue& operator=(DeliveryQueue&&) noexcept;
  ~DeliveryQueue();

  // Queues deliveries in one transaction; one queued already (added again after a crash, say)
  // stays as it is.
  [[nodiscard]] std::expected<void, std::string> add(std::span<const QueuedDelivery> deliveries);
  // Claims at most `most` due deliveries without an outcome whose claim, if any, has run out,
  // oldest due first; another program claiming at the same time claims others.
  [[nodiscard]] std::expected<std::vector<QueuedDelivery>, std::string> claim(std::size_t most);
  // Extends the lease of every claim of this holder's that has no outcome yet.
  [[nodiscard]] std::expected<void, std::string> renew();
  // Writes outcomes, in one transaction; the deliveries are no longer claimed.
  [[nodiscard]] std::expected<void, std::string> finish(std::span<const DeliveryOutcome> outcomes);
  // Lets go of this holder's claims without an outcome, for another to take at once.
  [[nodiscard]] std::expected<void, std::string> release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin_pg_store
