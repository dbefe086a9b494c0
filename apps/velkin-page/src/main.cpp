// velkin-page: writes the status page of a state file to a file, for static hosting. It never
// writes the state file and takes no lock.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "page_grammar.hpp"
#include "velkin_command_line/parse.hpp"
#include "velkin_pg_store/pg_store.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_file.hpp"
#include "velkin_state_store/state_files.hpp"
#include "velkin_status_page/page.hpp"

int main(int argc, char** argv) {
  velkin_page::Grammar grammar;
  const std::string &state = grammar.state, &out = grammar.out, &at = grammar.at;
  CLI::App& app = grammar.app;
  // When this yields a value, the run ends with that status before any work is done.
  if (const auto exit = velkin_command_line::parse_or_exit(app, argc, argv)) return *exit;

  // The page is rendered as of now unless --at gives an instant; an instant that does not parse
  // exits 2, the usage status.
  auto now = velkin_contracts::Timestamp::now();
  if (!at.empty()) {
    auto parsed = velkin_contracts::Timestamp::from_str(at);
    if (!parsed) {
      std::fprintf(stderr, "velkin-page: %s\n", parsed.error().message().c_str());
      return 2;
    }
    now = *parsed;
  }
  if (out != "-") {
    // Only checked when writing to a file; "-" writes to standard output.
    if (auto allowed = velkin_state_store::refuse_state_files(out, state); !allowed) {
      std::fprintf(stderr, "velkin-page: error: %s\n", allowed.error().c_str());
      return 1;
    }
  }
  const bool in_store = grammar.store || grammar.store_file;
  // Starts as an error with an empty message; both branches below overwrite it.
  std::expected<velkin_contracts::VigilState, std::string> loaded = std::unexpected(std::string());
  if (in_store) {
    const auto url = velkin_pg_store::store_url(grammar.store, grammar.store_file);
    // A URL that cannot be formed goes down the same error path as a failed export.
    auto stored = url ? velkin_pg_store::export_state(*url) : std::unexpected(url.error());
    loaded = stored ? std::expected<velkin_contracts::VigilState, std::string>(std::move(stored->state))
                    : std::unexpected(stored.error());
  } else {
    loaded = velkin_state_store::load_state(state, velkin_state_store::Reading::Copied);
  }
  if (!loaded) {
    // The message names "the store" or the state file's path, depending on where the state was
    // read from.
    std::fprintf(stderr, "velkin-page: error: %s: %s\n", in_store ? "the store" : state.c_str(), loaded.error().c_str());
    return 1;
  }
  const std::string page = velkin_status_page::render(*loaded, now);
  if (out == "-") {
    // A short write or a failed flush exits 1 without a message.
    if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) return 1;
    return 0;
  }
  // Replaced whole, so that a web server never serves half a page.
  if (auto written = velkin_state_store::replace_file(out, page); !written) {
    std::fprintf(stderr, "velkin-page: error: %s: %s\n", out.c_str(), written.error().c_str());
    return 1;
  }
  return 0;
}
