/*
 * Declares velkin-page's options on `app`, binding each one to a member of `Grammar` so that a
 * parse fills them in. `describe_command_line` builds a fresh `Grammar` and hands over its `app`
 * without parsing, so the manual page and the real parse share one declaration.
 */
#include "page_grammar.hpp"

#include "velkin_command_line/parse.hpp"

namespace velkin_page {

Grammar::Grammar() {
  app.set_version_flag("-V,--version", "velkin-page " VELKIN_VERSION);
  // `capture_default_str` makes the help show the member's initial value, such as "velkin.json".
  app.add_option("--state", state, "The state file (read only); VELKIN_STATE when not given")
      ->type_name("STATE")
      ->envname("VELKIN_STATE")
      ->capture_default_str();
  app.add_option("--out", out, "Where to write the page; - for standard output")->type_name("FILE")->capture_default_str();
  app.add_option("--at", at, "Render as of this RFC 3339 instant instead of now")->type_name("TIME");
  CLI::Option* url = app.add_option("--store", store, "Read a PostgreSQL store instead: postgresql://USER@HOST/DATABASE")
                         ->type_name("URL");
  // Giving both --store-file and --store fails the parse.
  app.add_option("--store-file", store_file, "A file holding the store's URL")
      ->type_name("FILE")
      ->check(velkin_command_line::existing_file())
      ->excludes(url);
}

void describe_command_line(const std::function<void(const CLI::App&)>& use) {
  const Grammar grammar;
  use(grammar.app);
}

}  // namespace velkin_page
