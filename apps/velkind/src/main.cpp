// velkind: the Velkin heartbeat receiver.
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#include "listen_address.hpp"
#include "log.hpp"
#include "options.hpp"
#include "receiver.hpp"
#include "routes.hpp"

namespace asio = boost::asio;

namespace {

// Every connection waiting for a commit holds a descriptor.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int serve(const velkind::Options& options) {
  auto endpoint = velkind::parse_listen_address(options.listen);
  if (!endpoint) {
    std::fprintf(stderr, "velkind: %s\n", endpoint.error().c_str());
    return velkind::kExitUsage;
  }
  std::optional<std::string> token;
  if (options.token_file) {
    auto read = velkind::read_token(*options.token_file);
    if (!read) {
      std::fprintf(stderr, "velkind: %s\n", read.error().c_str());
      return velkind::kExitUsage;
    }
    token = std::move(*read);
  } else if (!endpoint->address().is_loopback()) {
    std::fprintf(stderr,
                 "velkind: refusing to listen on %s without --token-file: only a loopback address may "
                 "go without a token\n",
                 options.listen.c_str());
    return velkind::kExitUsage;
  }
  raise_open_file_limit();
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error of the write, not the end

  // Alerts and silence told to receivers, when a receivers file names them.
  std::optional<velkind::Receivers> receivers;
  std::optional<velkind::Outbox> outbox;
  if (options.receivers_file) {
    auto loaded = velkind::Receivers::load(*options.receivers_file);
    if (!loaded) {
      std::fprintf(stderr, "velkind: %s\n", loaded.error().c_str());
      return velkind::kExitUsage;
    }
    receivers = std::move(*loaded);
    auto opened = velkind::Outbox::open(options.state + ".outbox");
    if (!opened) {
      std::fprintf(stderr, "velkind: the outbox %s.outbox: %s\n", options.state.c_str(), opened.error().c_str());
      return velkind::kExitFailure;
    }
    outbox.emplace(std::move(*opened));
  }
  velkind::Metrics metrics;
  std::optional<velkind::Deliverer> deliverer;
  std::optional<velkind::Notifications> notifications;
  if (receivers) {
    deliverer.emplace(*receivers, *outbox, metrics);
    notifications.emplace(velkind::Notifications{*receivers, *outbox, *deliverer});
  }
  velkind::Receiver receiver(options.state, options.max_queue, metrics, options.evaluate_every,
                             notifications ? &*notifications : nullptr);
  if (auto started = receiver.start(); !started) {
    std::fprintf(stderr, "error: %s\n", started.error().c_str());
    return velkind::kExitFailure;
  }
  asio::io_context io(1);
  std::optional<velkind::HttpServer> server;
  try {
    server.emplace(io, *endpoint, velkind::Limits{options.idle_timeout}, velkind::Routes(receiver, metrics, token, outbox ? &*outbox : nullptr),
                   velkind::log_first_refusal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkind: cannot listen on %s: %s\n", options.listen.c_str(), e.what());
    return velkind::kExitFailure;
  }
  const std::string listening = velkind::format_listen_address(server->local_endpoint());
  std::printf("listening on %s\n", listening.c_str());
  std::fflush(stdout);
  velkind::log("started on " + listening + " with state file " + options.state);

  // On SIGTERM or SIGINT: stop accepting, commit and answer what is queued, then end.
  auto work = asio::make_work_guard(io);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    velkind::log("stopping: committing what is queued");
    server->shut_down();
    receiver.stop([&] { asio::post(io, [&] { work.reset(); }); });
  });
  io.run();
  // A second signal while the program ends changes nothing.
  signals.clear();
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  velkind::log("stopped");
  return velkind::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = velkind::parse_options(argc, argv);
  if (!options) return options.error();
  return serve(*options);
}
