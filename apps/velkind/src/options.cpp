/*
 * Declares velkind's command line with CLI11 and turns it into an Options value. Each entry point
 * builds a fresh Options holding its defaults, a Seconds holding those defaults' durations as
 * whole seconds, and a CLI::App whose options declare binds to the two. describe_options only
 * hands the app out. parse_options parses into both, checks the pairs of options that CLI11 does
 * not, and only then copies the seconds back. Until that copy, the duration fields of the Options
 * being parsed still hold their defaults.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include "velkin_command_line/duration.hpp"
#include "velkin_command_line/parse.hpp"

#include <cstdio>

namespace velkind {

namespace {

// The durations of the options in seconds, as the grammar reads them.
struct Seconds {
  // Seven durations are bound here as plain integer counts of seconds, which the duration
  // transform feeds. page_refresh_seconds is already an integer in Options and is bound there
  // directly.
  std::int64_t idle, request, evaluate, lock_timeout, drain, checkpoint_every, delivery_lease;
  // Starts from the Options' own values, so that capture_default_str shows each default in
  // seconds. lock_timeout is held in milliseconds and is cut to whole seconds here, 5000 ms giving
  // 5.
  explicit Seconds(const Options& o)
      : idle(o.idle_timeout.count()),
        request(o.request_timeout.count()),
        evaluate(o.evaluate_every.count()),
        lock_timeout(std::chrono::duration_cast<std::chrono::seconds>(o.lock_timeout).count()),
        drain(o.drain_seconds.count()),
        checkpoint_every(o.checkpoint_every.count()),
        delivery_lease(o.delivery_lease.count()) {}
  void into(Options& o) const {
    o.idle_timeout = std::chrono::seconds(idle);
    o.request_timeout = std::chrono::seconds(request);
    o.evaluate_every = std::chrono::seconds(evaluate);
    // Goes back to milliseconds through chrono's conversion, so a lock timeout of 7 gives 7000 ms.
    // No fraction of a second is lost, since the grammar only takes whole seconds from 1 to 3600.
    o.lock_timeout = std::chrono::seconds(lock_timeout);
    o.drain_seconds = std::chrono::seconds(drain);
    o.checkpoint_every = std::chrono::seconds(checkpoint_every);
    o.delivery_lease = std::chrono::seconds(delivery_lease);
  }
};

// The grammar, bound to `options` and, for durations, `seconds`.
void declare(CLI::App& app, Options& options, Seconds& seconds) {
  using velkin_command_line::duration;
  using velkin_command_line::existing_file;
  // VELKIN_VERSION is joined to the literal at compile time, so it must be defined as a string
  // literal when this file is compiled.
  app.set_version_flag("-V,--version", "velkind " VELKIN_VERSION);
  // A later option of the same name wins, so that VELKIND_OPTIONS can change what the unit sets.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // envname lets VELKIN_STATE supply --state when the option is absent; a value given on the
  // command line takes precedence in CLI11.
  app.add_option("--state", options.state, "The state file (with --store: the name the outbox and mutes are kept beside); VELKIN_STATE when not given")
      ->type_name("STATE")
      ->envname("VELKIN_STATE")
      ->capture_default_str();
  app.add_option("--listen", options.listen, "Address and port to listen on; port 0 picks a free one")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--token-file", options.token_file,
                 "File holding the bearer token that every request but /healthz and /readyz must carry")
      ->type_name("FILE")
      ->check(existing_file());
  app.add_option("--tokens-file", options.tokens_file,
                 "File of tokens with their scopes, a line each: TOKEN SCOPE... (beat, beat:GLOB, read, page)")
      ->type_name("FILE")
      ->check(existing_file());
  app.add_flag("--public-page", options.public_page, "Serve the status page (GET /) without a token");
  app.add_option("--tls-cert", options.tls_cert, "Certificate chain (PEM) to serve HTTPS with; needs --tls-key")
      ->type_name("FILE")
      ->check(existing_file());
  app.add_option("--tls-key", options.tls_key, "Private key (PEM) of --tls-cert")->type_name("FILE")->check(existing_file());
  // The range check runs on the parsed number, so 0, or anything above 100000000, is a usage
  // error. The empty description keeps the range's own wording out of the help text.
  app.add_option("--max-queue", options.max_queue, "Beats that may wait for a commit (1 to 100000000); more are refused with 503")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000'000}).description(""));
  // Each duration option passes its text through duration(min, max) into a Seconds field. The
  // bounds are in seconds, here 1 to 86400, a day.
  app.add_option("--idle-timeout", seconds.idle,
                 "How long a connection may stay silent before a request begins (the first, or the next on a kept-alive connection)")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(1, 86'400));
  app.add_option("--request-timeout", seconds.request,
                 "How long a request may take, from its first byte to its last (else 408), and its answer to be written")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(1, 3600));
  app.add_option("--max-connections", options.max_connections,
                 "Connections open at once (lowered to what the descriptor limit allows); at the cap, the one that has waited longest for a request is closed for a new one")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{2}, std::size_t{1'000'000}).description(""));
  app.add_option("--max-connections-per-client", options.max_connections_per_client,
                 "Connections open at once from one client address (an IPv6 client: its /64); more are refused 503")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}).description(""));
  // TakeAll overrides the TakeLast default set above, so every --trusted-proxy given is kept in
  // order, not only the last.
  app.add_option("--trusted-proxy", options.trusted_proxies,
                 "A reverse proxy (ADDR or ADDR/PREFIX, may be given again) whose X-Forwarded-For names the client, and which the per-client limit spares")
      ->type_name("ADDR")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Unlike most durations, 0 is accepted here; the Options field then holds 0.
  app.add_option("--evaluate-every", seconds.evaluate,
                 "Time between evaluations of the alert rules (what velkinctl alert-eval does; a change of status fires its rules at once between them); 0 turns both off")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(0, 86'400));
  app.add_option("--receivers", options.receivers_file,
                 "JSON file naming where alerts and silence notifications are delivered (webhooks, commands)")
      ->type_name("FILE")
      ->check(existing_file());
  app.add_option("--lock-timeout", seconds.lock_timeout,
                 "How long a commit waits for the state's lock (held by another program) before its beats are answered 503")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(1, 3600));
  // Bound straight to Options rather than to Seconds, since page_refresh_seconds is already a
  // count of seconds and into never touches it.
  app.add_option("--page-refresh", options.page_refresh_seconds,
                 "How often a browser showing the status page (GET /) loads it again; 0 for never")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(0, 86'400));
  app.add_option("--drain-seconds", seconds.drain, "How long SIGTERM waits for deliveries under way before the program ends")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(0, 600));
  app.add_option("--checkpoint-every", seconds.checkpoint_every,
                 "Longest time a beat stays in the journal before the state file is written whole (a checkpoint)")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(1, 86'400));
  app.add_option("--checkpoint-bytes", options.checkpoint_bytes,
                 "Journal size that starts a checkpoint; 0 for half the state file's size, at least 1 MiB")
      ->type_name("N")
      ->capture_default_str();
  // The handle is kept so that --store-file can exclude it: giving both is a usage error from the
  // parser itself.
  CLI::Option* store = app.add_option("--store", options.store, "Receive into a PostgreSQL store, postgresql://USER@HOST/DATABASE, rather than the state file")
                           ->type_name("URL");
  app.add_option("--store-file", options.store_file, "A file holding the store's URL, which keeps its password off the command line")
      ->type_name("FILE")
      ->check(existing_file())
      ->excludes(store);
  app.add_flag("--migrate", options.migrate, "Create or upgrade the store's schema, say what was applied, and end");
  app.add_option("--delivery-lease", seconds.delivery_lease,
                 "With a store: how long a receiver's claim on a notification lasts unless it renews it; the claims of a receiver that died are taken by another after it")
      ->type_name("DURATION")
      ->capture_default_str()
      ->transform(duration(2, 3600));
}

constexpr const char* kAbout =
    "Velkin heartbeat receiver: takes heartbeats over HTTP and commits them to the state file in groups";

}  // namespace

// The Options, Seconds and app live only for this call, so use must not keep a reference to the
// app after it returns.
void describe_options(const std::function<void(const CLI::App&)>& use) {
  Options options;
  Seconds seconds(options);
  CLI::App app{kAbout, "velkind"};
  declare(app, options, seconds);
  use(app);
}

std::expected<Options, ExitStatus> parse_options(int argc, const char* const* argv) {
  Options options;
  Seconds seconds(options);
  CLI::App app{kAbout, "velkind"};
  declare(app, options, seconds);
  // parse_or_exit gives a code only when the program should end here: 0 after help or the version
  // was printed, and any other value after a usage error, which maps to kExitUsage.
  if (const auto exit = velkin_command_line::parse_or_exit(app, argc, argv)) {
    return std::unexpected(*exit == 0 ? kExitSuccess : kExitUsage);
  }
  // CLI11 is not asked to enforce this pairing, so it is checked after parsing: either option
  // without the other is a usage error.
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    std::fprintf(stderr, "velkind: --tls-cert and --tls-key go together\n");
    return std::unexpected(kExitUsage);
  }
  // Either source of the store's URL satisfies --migrate, and the excludes above keeps both from
  // being given.
  if (options.migrate && !options.store && !options.store_file) {
    std::fprintf(stderr, "velkind: --migrate needs --store URL or --store-file FILE\n");
    return std::unexpected(kExitUsage);
  }
  // The durations reach options only after every check has passed, so a returned Options always
  // carries the parsed durations.
  seconds.into(options);
  return options;
}

}  // namespace velkind
