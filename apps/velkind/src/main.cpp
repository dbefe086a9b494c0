// velkind: the Velkin heartbeat receiver.
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>

#include "velkin_pg_store/pg_store.hpp"
#include "access.hpp"
#include "listen_address.hpp"
#include "log.hpp"
#include "options.hpp"
#include "fleet_file.hpp"
#include "job_thread.hpp"
#include "fleet_store.hpp"
#include "receiver.hpp"
#include "routes.hpp"
#include "state_directory.hpp"
#include "velkin_state_store/instance_lock.hpp"
#include "velkin_state_store/state_files.hpp"

namespace asio = boost::asio;

namespace {

// Every connection holds a descriptor: the limit raised as far as it goes, and the connections
// kept within it, with room for the files, the journal, the store's connections and the
// commands run for receivers.
std::size_t connections_within_the_descriptor_limit(std::size_t wanted) {
  constexpr rlim_t kKeptBack = 64;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted + kKeptBack) return wanted;
  const std::size_t allowed = limit.rlim_cur > 2 * kKeptBack ? static_cast<std::size_t>(limit.rlim_cur - kKeptBack)
                                                              : static_cast<std::size_t>(limit.rlim_cur / 2);
  velkind::log(velkind::Priority::Warning, "fewer connections than --max-connections: the descriptor limit is lower",
               {{"max_connections", std::to_string(allowed)}, {"descriptors", std::to_string(limit.rlim_cur)}});
  return allowed;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

constexpr std::size_t kShortestExposedToken = 16;

// Why these tokens may not guard this address: none at all, or one short enough to guess,
// where others than this machine's programs can reach it.
std::optional<std::string> access_problem(const velkind::Access& access, bool loopback) {
  if (loopback) return std::nullopt;
  if (access.open()) return "only a loopback address may go without a token (--token-file or --tokens-file)";
  if (access.shortest() < kShortestExposedToken) {
    return "a token shorter than " + std::to_string(kShortestExposedToken) + " bytes guards only a loopback address";
  }
  return std::nullopt;
}

// The listener's TLS: TLS 1.2 and later, the certificate chain and the key of the options.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context(const velkind::Options& options) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                       asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  context->use_certificate_chain_file(*options.tls_cert, ec);
  if (ec) return std::unexpected("cannot use the certificate " + *options.tls_cert + ": " + ec.message());
  context->use_private_key_file(*options.tls_key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("cannot use the key " + *options.tls_key + ": " + ec.message());
  return context;
}

// SIGHUP: the token files and the receivers file read again. A file that cannot be used now is
// logged and the one in force kept.
void reload(const velkind::Options& options, bool loopback, velkind::Access& access,
            velkind::ReceiversInForce* receivers, velkind::HttpServer& server) {
  using velkind::Priority;
  if (options.tls_cert) {
    auto context = tls_context(options);
    if (!context) {
      velkind::log(Priority::Error, "kept the certificate in force: the new one cannot be used", {{"reason", context.error()}});
    } else {
      server.use_tls(std::move(*context));
      velkind::log(Priority::Info, "reloaded the certificate", {{"file", *options.tls_cert}});
    }
  }
  if (options.token_file || options.tokens_file) {
    auto read = velkind::Access::load(options.token_file, options.tokens_file);
    std::optional<std::string> problem = read ? access_problem(*read, loopback) : read.error();
    if (problem) {
      velkind::log(Priority::Error, "kept the tokens in force: the token files cannot be used", {{"reason", *problem}});
    } else {
      for (const std::string& warning : read->warnings()) velkind::log(Priority::Warning, warning);
      const bool changed = !(*read == access);
      if (changed) access = std::move(*read);
      velkind::log(Priority::Info, changed ? "reloaded the tokens: changed" : "reloaded the tokens: unchanged");
    }
  }
  if (options.receivers_file && receivers != nullptr) {
    auto loaded = velkind::load_receivers(*options.receivers_file);
    if (!loaded) {
      velkind::log(Priority::Error, "kept the receivers in force: the receivers file cannot be used",
                   {{"file", *options.receivers_file}, {"reason", loaded.error()}});
      return;
    }
    const auto changes = receivers->replace(std::move(*loaded));
    velkind::log(Priority::Info, "reloaded the receivers file",
                 {{"file", *options.receivers_file},
                  {"added", joined(changes.added)},
                  {"removed", joined(changes.removed)},
                  {"changed", joined(changes.changed)},
                  {"routes", changes.routes ? "changed" : "unchanged"}});
  }
}

int serve(const velkind::Options& options) {
  using velkind::Priority;
  auto endpoint = velkind::parse_listen_address(options.listen);
  if (!endpoint) {
    std::fprintf(stderr, "velkind: %s\n", endpoint.error().c_str());
    return velkind::kExitUsage;
  }
  const bool loopback = endpoint->address().is_loopback();
  auto access = velkind::Access::load(options.token_file, options.tokens_file);
  if (!access) {
    std::fprintf(stderr, "velkind: %s\n", access.error().c_str());
    return velkind::kExitUsage;
  }
  for (const std::string& warning : access->warnings()) velkind::log(Priority::Warning, warning);
  if (const auto problem = access_problem(*access, loopback)) {
    std::fprintf(stderr, "velkind: refusing to listen on %s: %s\n", options.listen.c_str(), problem->c_str());
    return velkind::kExitUsage;
  }
  // Said at start rather than at the first commit.
  if (const auto why = velkind::unwritable_directory(options.state)) {
    std::fprintf(stderr, "velkind: %s\n", why->c_str());
    return velkind::kExitFailure;
  }
  // One receiver per state file, before anything of the state's is opened.
  auto instance = velkin_state_store::InstanceLock::acquire(options.state);
  if (!instance) {
    if (instance.error().holder) {
      std::fprintf(stderr, "velkind: another velkind (pid %d) is receiving for %s; only one may\n",
                   static_cast<int>(*instance.error().holder), options.state.c_str());
    } else {
      std::fprintf(stderr, "velkind: cannot take the instance lock of %s: %s\n", options.state.c_str(),
                   instance.error().message.c_str());
    }
    return velkind::kExitFailure;
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (options.tls_cert) {
    auto context = tls_context(options);
    if (!context) {
      std::fprintf(stderr, "velkind: %s\n", context.error().c_str());
      return velkind::kExitFailure;
    }
    tls = std::move(*context);
  }
  const std::size_t max_connections = connections_within_the_descriptor_limit(options.max_connections);
  auto proxies = velkind::parse_networks(options.trusted_proxies);
  if (!proxies) {
    std::fprintf(stderr, "velkind: --trusted-proxy %s\n", proxies.error().c_str());
    return velkind::kExitUsage;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error of the write, not the end

  // Alerts and silence told to receivers, when a receivers file names them.
  std::optional<velkind::ReceiversInForce> receivers;
  std::optional<velkind::Outbox> outbox;
  if (options.receivers_file) {
    auto loaded = velkind::load_receivers(*options.receivers_file);
    if (!loaded) {
      std::fprintf(stderr, "velkind: %s\n", loaded.error().c_str());
      return velkind::kExitFailure;
    }
    receivers.emplace(std::move(*loaded));
    auto opened = velkind::Outbox::open(options.state + std::string(velkin_state_store::kOutboxSuffix));
    if (!opened) {
      std::fprintf(stderr, "velkind: the outbox %s.outbox: %s\n", options.state.c_str(), opened.error().c_str());
      return velkind::kExitFailure;
    }
    outbox.emplace(std::move(*opened));
  }
  std::optional<std::string> store;
  if (options.store || options.store_file) {
    auto url = velkin_pg_store::store_url(options.store, options.store_file);
    if (!url) {
      std::fprintf(stderr, "velkind: %s\n", url.error().c_str());
      return velkind::kExitFailure;
    }
    store = std::move(*url);
  }
  velkind::Metrics metrics;
  // With a store, the notifications are queued there for whichever receiver claims them; it
  // outlives the deliverer, which hands it their outcomes.
  std::optional<velkind::SharedNotices> shared;
  std::optional<velkind::Deliverer> deliverer;
  std::optional<velkind::Notifications> notifications;
  if (receivers) {
    if (store) shared.emplace(*store, options.delivery_lease);
    deliverer.emplace(*receivers,
                      [&](std::span<const velkind::Delivery> ended, std::string_view outcome) {
                        if (shared) return shared->done(ended, outcome);
                        outbox->done(ended, outcome);
                      },
                      metrics);
    notifications.emplace(velkind::Notifications{*receivers, *outbox, *deliverer, shared ? &*shared : nullptr});
  }
  std::unique_ptr<velkind::FleetBackend> fleet;
  if (store) {
    fleet = std::make_unique<velkind::FleetStore>(*store, options.lock_timeout);
  } else {
    fleet = std::make_unique<velkind::FleetFile>(
        options.state, options.lock_timeout, velkind::CheckpointPolicy{options.checkpoint_bytes, options.checkpoint_every},
        metrics);
  }
  velkind::Receiver receiver(std::move(fleet), options.state, options.max_queue, metrics, options.evaluate_every,
                             notifications ? &*notifications : nullptr);
  if (auto started = receiver.start(); !started) {
    std::fprintf(stderr, "velkind: %s: %s\n", store ? "the store" : options.state.c_str(),
                 started.error().c_str());
    return velkind::kExitFailure;
  }
  asio::io_context io(1);
  // Destroyed before the io_context, to which its jobs post their answers.
  velkind::JobThread renders;
  std::optional<velkind::HttpServer> server;
  try {
    server.emplace(io, *endpoint,
                   velkind::Limits{options.idle_timeout, options.request_timeout, max_connections,
                                   options.max_connections_per_client, std::move(*proxies)},
                   velkind::Routes(receiver, metrics, *access, options.public_page, options.state,
                                   [&renders](std::function<void()> job) { renders.post(std::move(job)); },
                                   {options.page_refresh_seconds}, outbox ? &*outbox : nullptr,
                                   shared ? &*shared : nullptr),
                   [](unsigned status, std::string_view why, const std::string& client) {
                     velkind::log_refusal(status, why, client);
                   },
                   tls);
  } catch (const boost::system::system_error& e) {
    // Said as the system says it: "127.0.0.1:8765 is in use (os error 98)".
    const int number = e.code().category() == boost::system::system_category() ? e.code().value() : 0;
    const std::string why = number == EADDRINUSE ? options.listen + " is in use"
                                                 : "cannot listen on " + options.listen + ": " + e.code().message();
    std::fprintf(stderr, "velkind: %s (os error %d)\n", why.c_str(), number);
    return velkind::kExitFailure;
  }
  // Signals are handled from before the line that says the receiver listens: a supervisor may
  // send one as soon as it reads it.
  // On SIGHUP: the token and receivers files read again, on this thread, where requests read them.
  asio::signal_set hangups(io, SIGHUP);
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      reload(options, loopback, *access, receivers ? &*receivers : nullptr, *server);
      await_hangup();
    });
  };
  await_hangup();
  // On SIGTERM or SIGINT: stop accepting, commit and answer what is queued, then end.
  auto work = asio::make_work_guard(io);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    velkind::log(Priority::Info, "stopping: committing what is queued");
    hangups.cancel();
    server->shut_down();
    receiver.stop([&] { asio::post(io, [&] { work.reset(); }); });
  });
  const std::string listening = velkind::format_listen_address(server->local_endpoint());
  std::printf("listening on %s\n", listening.c_str());
  std::fflush(stdout);
  velkind::log(Priority::Info, "started",
               {{"listen", listening}, {"state", options.state}, {"scheme", tls ? "https" : "http"}});

  if (shared) shared->start(*receivers, *deliverer);
  io.run();
  if (shared) shared->stop();
  // A second signal while the program ends changes nothing.
  signals.clear();
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  // Deliveries under way get a moment to end, so that their outcome is kept and a restart does
  // not send them again.
  if (deliverer && !deliverer->drain(options.drain_seconds)) {
    velkind::log(Priority::Warning, "stopped with deliveries under way; they are sent again after a restart");
  }
  velkind::log(Priority::Info, "stopped");
  return velkind::kExitSuccess;
}

// --migrate: the store's schema made or brought up to date.
int migrate(const velkind::Options& options) {
  const auto url = velkin_pg_store::store_url(options.store, options.store_file);
  if (!url) {
    std::fprintf(stderr, "velkind: %s\n", url.error().c_str());
    return velkind::kExitFailure;
  }
  const auto applied = velkin_pg_store::migrate(*url);
  if (!applied) {
    std::fprintf(stderr, "velkind: the store: %s\n", applied.error().c_str());
    return velkind::kExitFailure;
  }
  if (applied->empty()) std::printf("the store's schema is current\n");
  for (const int version : *applied) std::printf("applied migration %d\n", version);
  return velkind::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = velkind::parse_options(argc, argv);
  if (!options) return options.error();
  if (options->migrate) return migrate(*options);
  return serve(*options);
}
