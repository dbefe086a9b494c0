// A load client for velkind: N keep-alive connections to 127.0.0.1:PORT, each beating its own
// components (taken from the state file, without a sequence: the receiver counts on) as fast
// as answers come, for a bounded time. Prints one line of JSON: beats, seconds, beats per
// second, p50 and p99 latency, and the answers that were not 200.
//
//   velkind_load PORT STATE CONNECTIONS SECONDS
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
  std::vector<double> latencies;  // seconds
  std::size_t failed = 0;
  bool stopping = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, const tcp::endpoint& server, std::vector<std::string> targets, Totals& totals)
      : socket_(io), server_(server), targets_(std::move(targets)), totals_(totals) {}

  void start() {
    socket_.async_connect(server_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->send();
    });
  }

 private:
  void send() {
    if (totals_.stopping) return;
    request_ = {http::verb::post, targets_[next_++ % targets_.size()], 11};
    request_.set(http::field::host, "127.0.0.1");
    request_.keep_alive(true);
    sent_at_ = Clock::now();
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
        self->totals_.latencies.push_back(std::chrono::duration<double>(Clock::now() - self->sent_at_).count());
      } else {
        ++self->totals_.failed;
      }
      self->send();
    });
  }

  void fail() {
    if (!totals_.stopping) ++totals_.failed;
  }

  tcp::socket socket_;
  tcp::endpoint server_;
  std::vector<std::string> targets_;
  Totals& totals_;
  std::size_t next_ = 0;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  beast::flat_buffer buffer_;
  Clock::time_point sent_at_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: velkind_load PORT STATE CONNECTIONS SECONDS\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::size_t connections = std::stoul(argv[3]);
  const double duration = std::stod(argv[4]);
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
  for (std::size_t c = 0; c < connections; ++c) std::make_shared<Client>(io, server, targets[c], totals)->start();
  asio::steady_timer stop(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration)));
  const auto started = Clock::now();
  stop.async_wait([&](beast::error_code) {
    totals.stopping = true;
    io.stop();
  });
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::size_t beats = totals.latencies.size();
  const double p50 = percentile(totals.latencies, 0.50), p99 = percentile(totals.latencies, 0.99);
  std::printf("{\"beats\":%zu,\"seconds\":%.3f,\"per_second\":%.1f,\"p50\":%.6f,\"p99\":%.6f,\"failed\":%zu}\n", beats,
              elapsed, static_cast<double>(beats) / elapsed, p50, p99, totals.failed);
  return 0;
}
