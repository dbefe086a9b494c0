// The command line of velkind.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace velkind {

enum ExitStatus : int {
  kExitSuccess = 0,  // stopped by SIGTERM or SIGINT after answering what was queued; also help and version
  kExitFailure = 1,  // the state file or its directory is not usable, another velkind receives for it, a
                     // receivers file cannot work, or the server could not start
  kExitUsage = 2,    // the command line does not parse, or would expose the receiver without a token
};

struct Options {
  std::string state = "velkin.json";
  std::string listen = "127.0.0.1:8765";
  std::optional<std::string> token_file;
  std::optional<std::string> tokens_file;
  bool public_page = false;
  std::optional<std::string> tls_cert, tls_key;
  std::size_t max_queue = 10000;
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds request_timeout{10};         // a request begun must be whole within it
  std::size_t max_connections = 4096;               // lowered to what the descriptor limit allows
  std::size_t max_connections_per_client = 64;
  std::vector<std::string> trusted_proxies;         // ADDR or ADDR/PREFIX
  std::chrono::seconds evaluate_every{30};  // 0: no scheduled evaluation
  std::optional<std::string> receivers_file;
  std::chrono::milliseconds lock_timeout{5000};  // a beat waits no longer for the state's lock
  std::chrono::seconds drain_seconds{5};          // at SIGTERM, deliveries under way get this long
  std::int64_t page_refresh_seconds = 0;          // GET / asks browsers to load it again this often
  std::chrono::seconds checkpoint_every{600};      // the oldest beat in the journal, at most
  std::uint64_t checkpoint_bytes = 0;               // the journal's size that starts a checkpoint (0: by the file)
  std::optional<std::string> store;                 // a PostgreSQL store's URL (or the file holding it)
  std::optional<std::string> store_file;
  bool migrate = false;                             // create or upgrade the store's schema, then end
  std::chrono::seconds delivery_lease{30};          // with a store: how long a claim on a notification lasts
};

// Hands the declared grammar to `use` (for the manual page), without parsing anything.
void describe_options(const std::function<void(const CLI::App&)>& use);

// The options, or the exit status after help, the version or a usage error has been printed.
[[nodiscard]] std::expected<Options, ExitStatus> parse_options(int argc, const char* const* argv);

}  // namespace velkind
