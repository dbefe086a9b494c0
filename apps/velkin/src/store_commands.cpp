/*
 * Moves a fleet between the PostgreSQL store and the program. from_store reads the whole state out
 * of the store named by --store or --store-file. import_into_store loads a state file, reads the
 * details and mutes files beside it, and writes all three into that store. The store URL is
 * resolved first in both, so a bad --store or --store-file fails before anything is read. Each
 * failure is a message: from_store returns it, and the import prints it and exits with
 * kExitFailure.
 */
#include "store_commands.hpp"

#include <cstdio>

#include "velkin_pg_store/pg_store.hpp"
#include "velkin_state_store/details_file.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

namespace store = velkin_state_store;

// Store errors get the prefix "the store: ", while URL errors pass through unchanged.
std::expected<velkin_pg_store::StoredFleet, std::string> from_store(const Settings& settings) {
  const auto url = velkin_pg_store::store_url(settings.store, settings.store_file);
  if (!url) return std::unexpected(url.error());
  auto state = velkin_pg_store::export_state(*url);
  if (!state) return std::unexpected("the store: " + state.error());
  return state;
}

int import_into_store(const Settings& settings, Output& out) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "velkin: error: %s\n", message.c_str());
    return kExitFailure;
  };
  const auto url = velkin_pg_store::store_url(settings.store, settings.store_file);
  if (!url) return fail(url.error());
  const std::string& file = settings.reference;
  // The import reads the state file named by the FILE argument held in settings.reference. Each
  // failure names the step that failed: the file, details, mutes or store.
  auto document = velkin_state_store::load_state(file, velkin_state_store::Reading::Mapped);
  if (!document) return fail(file + ": " + document.error());
  // The details file is read against the loaded document, so it has to come after load_state.
  const auto details = velkin_state_store::read_details(store::side_path(file, store::kDetailsFile), *document);
  if (!details) return fail(details.error());
  const auto mutes = velkin_state_store::read_mutes(store::side_path(file, store::kMutesFile));
  if (!mutes) return fail(mutes.error());
  // With --replace the import may replace the fleet the store holds; the choice is passed straight
  // to import_state.
  if (auto imported = velkin_pg_store::import_state(*url, *document, *details, *mutes, settings.replace); !imported) {
    return fail("the store: " + imported.error());
  }
  // Pluralises by adding "s" unless the count is exactly one: 0 components, 1 alert, 3 mutes.
  auto counted = [](std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  // The summary always names the component and alert counts, but mentions details and mutes only
  // when there were some.
  out.line("imported " + file + ": " + counted(document->components.size(), "component") + ", " +
           counted(document->alerts.size(), "alert") +
           (details->empty() ? "" : ", the details of " + counted(details->size(), "component")) +
           (mutes->empty() ? "" : ", " + counted(mutes->size(), "mute")));
  return kExitSuccess;
}

}  // namespace velkin
