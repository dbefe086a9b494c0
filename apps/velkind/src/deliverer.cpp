/*
 * Deliveries handed to deliver() are counted as outstanding under the mutex, then posted to a
 * private io_context run by one thread, where everything else happens. Ungrouped deliveries go
 * straight to their receiver's queue; grouped ones wait in groups until the first member's due
 * time and are then merged into one attempt. pump() starts up to kInFlightPerReceiver attempts per
 * receiver: a webhook is posted from a coroutine, a command is run through run_command, and both
 * end in finish(). finish() retries failures on a jittered backoff timer, or reports the final
 * outcome through Outcomes, and settles the count that drain() waits on.
 */
#include "deliverer.hpp"

#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "command.hpp"
#include "velkin_reports/severity.hpp"
#include "velkin_notice_policy/grouping.hpp"
#include "webhook.hpp"
#include "log.hpp"

namespace velkind {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// pump() starts attempts for one receiver only while fewer than this are in flight; finish() frees
// the slot.
constexpr int kInFlightPerReceiver = 4;
// A failing delivery is given up once now plus its next delay lies more than this many seconds
// after its first_at.
constexpr std::int64_t kGiveUpSeconds = 24 * 3600;
// Caps the doubling delay: failures 1 to 9 wait 1, 2, 4 … 256 s; the tenth wait would be 512 s, so
// it becomes 300 s.
constexpr std::int64_t kLongestDelaySeconds = 300;

// Delivered and Rejected end a delivery; Failed schedules another try unless the give-up limit is
// passed.
enum class Outcome { Delivered, Rejected, Failed };

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Shared so that every pending handler keeps the state alive through shared_from_this() until the
// thread is joined.
struct Deliverer::State : std::enable_shared_from_this<Deliverer::State> {
  State(const ReceiversInForce& r, Outcomes o, Metrics& m)
      : receivers(r), outcomes(std::move(o)), metrics(m), work(asio::make_work_guard(io)) {}

  // Held by reference, so the receivers object must outlive the Deliverer.
  const ReceiversInForce& receivers;
  const Outcomes outcomes;
  Metrics& metrics;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued, so the thread waits for deliveries
  // posted later.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  struct Attempt {
    Delivery delivery;
    int failures = 0;
    // Empty for a single delivery; done() reports to these instead of the merged delivery when
    // they are present.
    std::vector<Delivery> members;  // of a group sent as one: each is done when it is
  };
  struct Queue {
    std::deque<Attempt> waiting;
    int in_flight = 0;
  };
  // Queues are made on first use by operator[] and are never erased.
  std::map<std::string, Queue> queues;                         // by receiver, on the thread only
  std::map<std::string, std::vector<Delivery>> groups;         // waiting, by group, on the thread only
  // Keyed by receiver name, a newline and the CA file, so a changed CA file gets a fresh context;
  // contexts are never dropped.
  std::map<std::string, std::unique_ptr<ssl::context>> tls;    // by receiver and CA file
  std::mt19937 random{std::random_device{}()};

  // Pumping right away starts the attempt at once if the receiver has a free slot.
  void enqueue(Attempt attempt) {
    const std::string receiver = attempt.delivery.receiver;
    queues[receiver].waiting.push_back(std::move(attempt));
    pump(receiver);
  }

  // A notice that goes with its group: held until the group's wait is over (which its first
  // notice says), then sent with the others as one. Waiting, it counts as due later.
  void hold(Delivery delivery) {
    auto& group = groups[delivery.group];
    group.push_back(std::move(delivery));
    // The held notice leaves the outstanding count, so drain() does not wait on the group timer;
    // the timer adds one back for the merged attempt, and finish() settles that one.
    settle(1);
    // Only the first notice of a group arms the timer, and its due alone sets the wait; later ones
    // just join the vector.
    if (group.size() > 1) return;
    const std::string key = group.front().group;
    // A due already past gives a zero wait: with due = now − 5 the wait is max(0, −5) = 0, and the
    // group goes on the next turn of the loop.
    const auto wait = std::chrono::seconds(std::max<std::int64_t>(0, group.front().due - unix_now()));
    auto timer = std::make_shared<asio::steady_timer>(io, wait);
    timer->async_wait([self = shared_from_this(), timer, key](const boost::system::error_code& ec) {
      if (ec) return;
      const auto found = self->groups.find(key);
      if (found == self->groups.end()) return;
      std::vector<Delivery> members = std::move(found->second);
      // Erasing before sending means a notice for the same key that arrives later starts a new
      // group with its own timer.
      self->groups.erase(found);
      {
        const std::lock_guard lock(self->outstanding_mutex);
        ++self->outstanding;
      }
      // Members are kept beside the merged delivery so that its outcome reaches each of them.
      Delivery one = velkin_notice_policy::group_delivery(members);
      self->enqueue(Attempt{std::move(one), 0, std::move(members)});
    });
  }

  void settle(int count) {
    {
      const std::lock_guard lock(outstanding_mutex);
      outstanding -= count;
    }
    settled.notify_all();
  }

  void pump(const std::string& receiver) {
    Queue& q = queues[receiver];
    while (q.in_flight < kInFlightPerReceiver && !q.waiting.empty()) {
      Attempt attempt = std::move(q.waiting.front());
      q.waiting.pop_front();
      ++q.in_flight;
      start(std::move(attempt));
    }
  }

  ssl::context* tls_for(const ReceiverSpec& config, const Webhook& hook) {
    auto& context = tls[config.name + '\n' + hook.ca_file.value_or("")];
    if (!context) {
      context = std::make_unique<ssl::context>(ssl::context::tls_client);
      context->set_default_verify_paths();
      if (hook.ca_file) context->load_verify_file(*hook.ca_file);
      context->set_verify_mode(ssl::verify_peer);
    }
    return context.get();
  }

  void start(Attempt attempt) {
    // The receivers in force now, kept while the attempt lasts.
    std::shared_ptr<const Receivers> in_force = receivers.current();
    const ReceiverSpec* config = in_force->find(attempt.delivery.receiver);
    // A receiver missing from the file is rejected for good and is never retried.
    if (config == nullptr) return finish(std::move(attempt), Outcome::Rejected, "no such receiver in the receivers file");
    if (const auto* hook = std::get_if<Webhook>(&config->how)) {
      const auto url = parse_url(hook->url);
      if (!url) return finish(std::move(attempt), Outcome::Rejected, "a malformed URL");
      ssl::context* context = nullptr;
      // A CA file that cannot be loaded counts as Failed, so the attempt is tried again later.
      try {
        if (url->https) context = tls_for(*config, *hook);
      } catch (const std::exception& e) {
        return finish(std::move(attempt), Outcome::Failed, e.what());
      }
      auto self = shared_from_this();
      asio::co_spawn(
          io,
          [self, in_force, config, hook, url = *url, context, attempt]() mutable -> asio::awaitable<void> {
            Outcome outcome = Outcome::Failed;
            std::string detail;
            try {
              const unsigned status = co_await post(url, *config, *hook, attempt.delivery, context);
              detail = "HTTP " + std::to_string(status);
              // 2xx means Delivered; 404 means Rejected; 408, 429, 5xx and anything else, such as
              // 301, means Failed.
              outcome = status >= 200 && status < 300                                    ? Outcome::Delivered
                        : status >= 400 && status < 500 && status != 408 && status != 429 ? Outcome::Rejected
                                                                                          : Outcome::Failed;
            } catch (const std::exception& e) {
              // Exceptions leave the outcome as Failed.
              detail = e.what();
            }
            self->finish(std::move(attempt), outcome, detail);
          },
          asio::detached);
      return;
    }
    // Any receiver that is not a Webhook is read as a Command.
    const auto& command = std::get<Command>(config->how);
    run_command(io.get_executor(), command.argv, attempt.delivery.body, config->timeout,
                [self = shared_from_this(), attempt](CommandEnd end) mutable {
                  // A command is Delivered only if it ran and exited 0; timeouts, signals and
                  // failures to start are Failed, never Rejected.
                  const bool delivered = end.ran && end.exit_status == 0;
                  self->finish(std::move(attempt), delivered ? Outcome::Delivered : Outcome::Failed, end.detail);
                });
  }

  void finish(Attempt attempt, Outcome outcome, const std::string& detail) {
    const std::string receiver = attempt.delivery.receiver;
    --queues[receiver].in_flight;
    if (outcome == Outcome::Failed) {
      ++attempt.failures;
      // For example, a third failure gives 1 << 2 = 4 s, and the jitter makes that 3.2 to 4.8 s.
      const std::int64_t base = std::min<std::int64_t>(kLongestDelaySeconds, std::int64_t{1} << std::min(attempt.failures - 1, 9));
      const double jitter = std::uniform_real_distribution<double>(0.8, 1.2)(random);
      const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base) * 1000 * jitter));
      const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
      metrics.delivered(receiver, "failed");
      // The check uses base, not the jittered delay: first_at T, now T + 86 200 and base 300 give
      // 86 500 > 86 400, so the delivery is given up.
      const bool give_up = now + base - attempt.delivery.first_at > kGiveUpSeconds;
      log_repeated("delivery to " + receiver, Priority::Warning, "a delivery attempt failed",
                   {{"receiver", receiver},
                    {"key", attempt.delivery.key},
                    {"reason", detail},
                    {"next_try", give_up ? std::string("none") : std::to_string(base) + "s"}});
      if (give_up) {
        log(Priority::Error, "gave up a delivery after 24 h",
            {{"receiver", receiver}, {"key", attempt.delivery.key}, {"reason", detail}});
        done(attempt, "given_up");
        metrics.delivered(receiver, "given_up");
      } else {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        // The timer captures itself to stay alive until it fires; it re-counts the attempt before
        // enqueueing it, so drain() ignores the backoff period.
        timer->async_wait([self = shared_from_this(), timer, attempt](const boost::system::error_code& ec) mutable {
          if (ec) return;
          {
            const std::lock_guard lock(self->outstanding_mutex);
            ++self->outstanding;
          }
          self->enqueue(std::move(attempt));
        });
      }
    } else {
      if (outcome == Outcome::Rejected) {
        log(Priority::Error, "a delivery was refused for good",
            {{"receiver", receiver}, {"key", attempt.delivery.key}, {"reason", detail}});
      }
      done(attempt, outcome == Outcome::Delivered ? "delivered" : "rejected");
      metrics.delivered(receiver, outcome == Outcome::Delivered ? "delivered" : "rejected");
    }
    // Every path settles exactly the one count of this attempt; pumping afterwards reuses the slot
    // it freed.
    settle(1);
    pump(receiver);
  }

  void done(const Attempt& attempt, std::string_view outcome) {
    if (attempt.members.empty()) return outcomes(std::span(&attempt.delivery, 1), outcome);
    outcomes(attempt.members, outcome);
  }

  // Deliveries handed over and neither ended nor waiting for a later try.
  int outstanding = 0;
  std::mutex outstanding_mutex;
  std::condition_variable settled;
};

Deliverer::Deliverer(const ReceiversInForce& receivers, Outcomes outcomes, Metrics& metrics)
    : state_(std::make_shared<State>(receivers, std::move(outcomes), metrics)) {}

Deliverer::~Deliverer() {
  // stop() makes run() return, and pending handlers are abandoned; the thread's copy of state_
  // keeps State alive until join.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void Deliverer::start(std::vector<Delivery> pending) {
  // Posted before the thread exists, the pending work runs as soon as io.run() starts.
  deliver(std::move(pending));
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

bool Deliverer::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->outstanding_mutex);
  // The predicate is checked under the lock; the result is false if the limit passes with
  // deliveries still counted.
  return state_->settled.wait_for(lock, limit, [&] { return state_->outstanding == 0; });
}

void Deliverer::deliver(std::vector<Delivery> deliveries) {
  if (deliveries.empty()) return;
  {
    const std::lock_guard lock(state_->outstanding_mutex);
    // Counting before posting lets a drain() called right afterwards see these deliveries.
    state_->outstanding += static_cast<int>(deliveries.size());
  }
  asio::post(state_->io, [state = state_, deliveries = std::move(deliveries)]() mutable {
    for (auto& d : deliveries) {
      // An empty group name means the delivery is sent on its own.
      if (d.group.empty()) {
        state->enqueue(State::Attempt{std::move(d), 0, {}});
      } else {
        state->hold(std::move(d));
      }
    }
  });
}

}  // namespace velkind
