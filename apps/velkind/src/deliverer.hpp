// Delivery of notifications to receivers, on a thread and an event loop of its own, so that it
// never blocks beats or commits; each receiver has its own queue (a few deliveries under way at
// once), so that one slow receiver never delays another.
//
// A failed attempt (a connection error, a timeout, a 5xx, 408 or 429 answer, a command's
// non-zero exit) is tried again after 1 s, doubling up to 5 min, with jitter; a delivery still
// failing 24 h after it was first queued is given up and logged. Another 4xx answer is final.
// Every outcome is written to the outbox.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "metrics.hpp"
#include "outbox.hpp"
#include "receivers.hpp"

namespace velkind {

class Deliverer {
 public:
  Deliverer(const ReceiversInForce& receivers, Outbox& outbox, Metrics& metrics);
  ~Deliverer();  // stops: deliveries under way are abandoned, and stay pending in the outbox

  // Starts the thread with the deliveries already pending.
  void start(std::vector<Delivery> pending);
  // Hands over new deliveries (from any thread).
  void deliver(std::vector<Delivery> deliveries);
  // Waits at most `limit` until no delivery handed over is under way or due (those waiting for a
  // later try do not count); whether none is.
  [[nodiscard]] bool drain(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkind
