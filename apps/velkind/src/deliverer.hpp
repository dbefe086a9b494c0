// Delivery of notifications to receivers, on a thread and an event loop of its own, so that it
// never blocks beats or commits; each receiver has its own queue (a few deliveries under way at
// once), so that one slow receiver never delays another.
//
// A failed attempt (a connection error, a timeout, a 5xx, 408 or 429 answer, a command's
// non-zero exit) is tried again after 1 s, doubling up to 5 min, with jitter; a delivery still
// failing 24 h after it was first queued is given up and logged. Another 4xx answer is final.
// Every outcome is handed to the one who keeps them (the outbox, or the store's queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "metrics.hpp"
#include "outbox.hpp"
#include "receivers.hpp"

namespace velkind {

class Deliverer {
 public:
  // Called on the deliverer's thread with the deliveries an outcome ends ("delivered",
  // "rejected", "given_up"): one, or the members of a group sent as one.
  using Outcomes = std::function<void(std::span<const Delivery>, std::string_view outcome)>;
  Deliverer(const ReceiversInForce& receivers, Outcomes outcomes, Metrics& metrics);
  ~Deliverer();  // stops: deliveries under way are abandoned, and stay pending where they are kept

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
