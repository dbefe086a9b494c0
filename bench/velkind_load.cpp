// A load client for velkind: N keep-alive connections to 127.0.0.1:PORT, each beating its own
// components (taken from the state file, without a sequence: the receiver counts on), for a
// bounded time. Prints one line of JSON: beats answered 200, seconds, beats per second, p50, p99
// and the slowest latency, and the answers that were not 200.
//
//   velkind_load PORT STATE CONNECTIONS SECONDS [RATE [SCRAPE]]
//
// Without RATE the loop is closed: each connection sends its next beat when the last is
// answered, so the latency it sees is set by the number of connections as much as by the
// server. With RATE (beats per second) the loop is open, as wrk2's is: beats fall due at that
// rate whatever the answers, spread over the connections, and each latency counts from the
// moment its beat was due, so that a stalled server is charged for every beat it held up. A
// connection whose answer comes late sends its next beat at once. With SCRAPE set to 1, one more
// connection asks for /metrics once a second, and its slowest answer is reported.
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "velkin_contracts/state_json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Totals {
  std::vector<double> latencies;  // seconds, of beats answered 200
  std::vector<double> scrapes;    // seconds, of /metrics answered 200
  std::size_t failed = 0;
  bool stopping = false;
};

// When the requests of one connection fall due: never (closed loop: as soon as answered), or
// every `every` from `first`.
struct Schedule {
  bool open = false;
  Clock::time_point first;
  Clock::duration every{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, const tcp::endpoint& server, std::vector<std::string> targets, http::verb verb,
         Schedule schedule, std::vector<double>& latencies, Totals& totals)
      : socket_(io),
        timer_(io),
        server_(server),
        targets_(std::move(targets)),
        verb_(verb),
        schedule_(schedule),
        latencies_(latencies),
        totals_(totals) {}

  void start() {
    socket_.async_connect(server_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->next();
    });
  }

 private:
  // Sends the next request when it falls due: at once in a closed loop, or when late.
  void next() {
    if (totals_.stopping) return;
    if (!schedule_.open) return send(Clock::now());
    const Clock::time_point due = schedule_.first + static_cast<long>(sent_) * schedule_.every;
    if (due <= Clock::now()) return send(due);
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), due](beast::error_code ec) {
      if (!ec) self->send(due);
    });
  }

  void send(Clock::time_point due) {
    if (totals_.stopping) return;
    request_ = {verb_, targets_[sent_++ % targets_.size()], 11};
    request_.set(http::field::host, "127.0.0.1");
    request_.keep_alive(true);
    due_ = due;
    http::async_write(socket_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->receive();
    });
  }

  void receive() {
    response_ = {};
    http::async_read(socket_, buffer_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      if (self->response_.result() == http::status::ok) {
        self->latencies_.push_back(std::chrono::duration<double>(Clock::now() - self->due_).count());
      } else {
        ++self->totals_.failed;
      }
      self->next();
    });
  }

  void fail() {
    if (!totals_.stopping) ++totals_.failed;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  tcp::endpoint server_;
  std::vector<std::string> targets_;
  http::verb verb_;
  Schedule schedule_;
  std::vector<double>& latencies_;
  Totals& totals_;
  std::size_t sent_ = 0;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  beast::flat_buffer buffer_;
  Clock::time_point due_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: velkind_load PORT STATE CONNECTIONS SECONDS [RATE [SCRAPE]]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::size_t connections = std::stoul(argv[3]);
  const double duration = std::stod(argv[4]);
  const double rate = argc > 5 ? std::stod(argv[5]) : 0;  // 0: closed loop
  const bool scrape = argc > 6 && std::string(argv[6]) == "1";
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto state = velkin_contracts::read_state(text.str());
  if (!state || state->components.empty()) {
    std::fprintf(stderr, "velkind_load: no components in %s\n", argv[2]);
    return 1;
  }
  // Connection i beats components i, i + N, i + 2N, ...
  std::vector<std::vector<std::string>> targets(connections);
  std::size_t i = 0;
  for (const auto& [id, component] : state->components) targets[i++ % connections].push_back("/beat/" + id.to_string());
  for (std::size_t c = 0; c < connections; ++c) {
    if (targets[c].empty()) targets[c] = targets[c % i];
  }
  *state = {};

  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  asio::io_context io(1);
  Totals totals;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // An open loop's first beats fall due once the connections have had time to open.
  const auto started = Clock::now() + (rate > 0 ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0));
  auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  for (std::size_t c = 0; c < connections; ++c) {
    // Connection c's beats fall due at c / RATE, (c + N) / RATE, (c + 2N) / RATE, ...
    const Schedule schedule{rate > 0, started + seconds(static_cast<double>(c) / rate),
                            seconds(static_cast<double>(connections) / rate)};
    std::make_shared<Client>(io, server, targets[c], http::verb::post, rate > 0 ? schedule : Schedule{}, totals.latencies,
                             totals)
        ->start();
  }
  if (scrape) {
    std::make_shared<Client>(io, server, std::vector<std::string>{"/metrics"}, http::verb::get,
                             Schedule{true, started, seconds(1)}, totals.scrapes, totals)
        ->start();
  }
  asio::steady_timer stop(io, started + seconds(duration));
  stop.async_wait([&](beast::error_code) {
    totals.stopping = true;
    io.stop();
  });
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t beats = totals.latencies.size();
  const double p50 = percentile(totals.latencies, 0.50), p99 = percentile(totals.latencies, 0.99);
  const double slowest = percentile(totals.latencies, 1.0);
  const double scrape_slowest = percentile(totals.scrapes, 1.0);
  std::printf("{\"beats\":%zu,\"seconds\":%.3f,\"per_second\":%.1f,\"asked\":%.1f,\"p50\":%.6f,\"p99\":%.6f,"
              "\"max\":%.6f,\"failed\":%zu,\"scrapes\":%zu,\"scrape_max\":%.6f}\n",
              beats, elapsed, static_cast<double>(beats) / elapsed, rate, p50, p99, slowest, totals.failed,
              totals.scrapes.size(), scrape_slowest);
  return 0;
}
