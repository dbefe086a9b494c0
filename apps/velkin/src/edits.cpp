/*
 * Runs one edit on the fleet, either inside a store's transaction or on the state file under its
 * lock, then saves what changed and prints it. In the file path, the document is saved first, then
 * the details side file, then the mutes side file when components were removed. Each write is
 * skipped when its part did not change or on a dry run. The same module names components for
 * messages and asks the questions that some edits need before the lock is taken, reading the state
 * without the lock.
 */
#include "edits.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "brask_contracts/visible_text.hpp"
#include "references.hpp"
#include "store_commands.hpp"
#include "velkin_pg_store/pg_store.hpp"
#include "velkin_state_store/details_file.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

namespace store = velkin_state_store;
using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

// Prints "velkin: error: PATH: MESSAGE" and gives the failure status.
int fail(const std::string& path, const std::string& message) {
  std::fprintf(stderr, "velkin: error: %s: %s\n", path.c_str(), message.c_str());
  return kExitFailure;
}

}  // namespace

// A component that is no longer in the state is shown as "a removed component", still with its
// short id.
std::string named(const VigilState& state, const ComponentId& id) {
  const auto it = state.components.find(id);
  return (it == state.components.end() ? std::string("a removed component")
                                       : brask_contracts::visible(it->second.name)) +
         " (" + short_id(id) + ")";
}

namespace {

void print(const Settings& settings, Output& out, Change change) {
  if (settings.json) {
    // In JSON mode the dry run is told by a member; in text mode by a closing line.
    change.json.emplace("dry_run", settings.dry_run);
    out.line(brask_contracts::json::to_compact(Value(std::move(change.json))));
  } else {
    for (const std::string& line : change.lines) out.line(line);
    if (settings.dry_run) out.line("dry run: nothing written");
  }
}

// The edit in a store's transaction: a refusal or a dry run leaves the store as it was.
int run_store_edit(const Settings& settings, Output& out, Edit edit) {
  const auto url = velkin_pg_store::store_url(settings.store, settings.store_file);
  if (!url) return fail("the store", url.error());
  std::optional<Change> change;
  bool refused = false;
  // The callback's result says whether to commit: false on a dry run or when neither the state nor
  // the details changed. An error rolls the transaction back.
  const auto done = velkin_pg_store::edit_state(*url, [&](VigilState& state, FleetDetails& details) -> std::expected<bool, std::string> {
    const FleetDetails before = details;
    auto made = edit(state, details, settings, Timestamp::now());
    if (!made) {
      refused = true;
      return std::unexpected(made.error());
    }
    change = std::move(*made);
    return !settings.dry_run && (change->state_changed || details != before);
  });
  // An edit's own refusal is printed plainly, while a store failure is prefixed with "the store".
  if (!done) {
    if (refused) {
      std::fprintf(stderr, "velkin: %s\n", done.error().c_str());
      return kExitFailure;
    }
    return fail("the store", done.error());
  }
  print(settings, out, std::move(*change));
  return kExitSuccess;
}

}  // namespace

int run_edit(const std::string& state_path, const Settings& settings, Output& out, Edit edit) {
  // Either store option sends the edit to the store instead of the file.
  if (settings.store || settings.store_file) return run_store_edit(settings, out, edit);
  auto locked = store::lock_and_load(state_path, store::Reading::Mapped);
  if (!locked) return fail(state_path, locked.error());
  // Kept to the end of the process, as the listings keep theirs: freeing a large document node
  // by node would cost a good share of the run.
  static store::LockedState* held = nullptr;
  // Never deleted: the static pointer keeps the lock and the mapped document until the process
  // ends.
  held = new store::LockedState(std::move(*locked));
  const std::string details_path = store::side_path(state_path, store::kDetailsFile);
  auto details = store::read_details(details_path, held->state);
  if (!details) return fail(state_path, details.error());
  // The copy and the count decide below which files need writing.
  const FleetDetails before = *details;
  const std::size_t components = held->state.components.size();
  auto change = edit(held->state, *details, settings, Timestamp::now());
  if (!change) {
    std::fprintf(stderr, "velkin: %s\n", change.error().c_str());
    return kExitFailure;
  }
  if (!settings.dry_run) {
    // The document first: a crash before the details are written leaves those of a component
    // removed, which are ignored, or of one added, which the next edit of it writes again.
    if (change->state_changed) {
      if (auto saved = store::save_state(state_path, held->state); !saved) return fail(state_path, saved.error());
    }
    // Removal is seen as a drop in the component count. The details are then rewritten even when
    // unchanged, since write_details is given the state.
    const bool removed = held->state.components.size() < components;
    if (*details != before || removed) {
      if (auto saved = store::write_details(details_path, *details, held->state); !saved) {
        return fail(details_path, saved.error());
      }
    }
    if (removed) {  // their mutes go with them
      const std::string mutes_path = store::side_path(state_path, store::kMutesFile);
      auto mutes = store::read_mutes(mutes_path);
      // A read failure is passed on as the write's failure, so one check covers both.
      auto saved = mutes ? store::write_mutes(mutes_path, *mutes, held->state) : std::unexpected(mutes.error());
      if (!saved) return fail(mutes_path, saved.error());
    }
  }
  // The lock is released before printing.
  held->lock.release();
  print(settings, out, std::move(*change));
  return kExitSuccess;
}

std::expected<bool, std::string> confirm_reset(const std::string& state_path,
                                               const Settings& settings) {
  // --yes or a dry run needs no question. Off a terminal, there is no one to answer, so the edit
  // is refused.
  if (settings.yes || settings.dry_run) return true;
  if (::isatty(STDIN_FILENO) == 0) {
    return std::unexpected(
        std::string("reset-sequence lets through beats that are refused now: confirm with --yes"));
  }
  auto state = state_to_ask_about(state_path, settings);
  if (!state) return std::unexpected(state.error());
  const auto id = resolve_component(*state, settings.reference);
  if (!id) return std::unexpected(id.error());
  std::string last;
  // Lists the last sequence of each of the component's sources, for example "last 12, 40".
  for (const auto& [source_id, source] : state->sources) {
    if (source.component_id == *id)
      last += (last.empty() ? "" : ", ") + std::to_string(source.last_sequence);
  }
  // Without --to, the question says the sequence goes to 0.
  return asked("Reset the sequence of " + named(*state, *id) + ", last " + (last.empty() ? "none" : last) + ", to " +
               (settings.to ? std::to_string(*settings.to) : "0") + "?");
}

std::expected<VigilState, std::string> state_to_ask_about(const std::string& state_path, const Settings& settings) {
  if (settings.store || settings.store_file) {
    auto stored = from_store(settings);
    if (!stored) return std::unexpected(stored.error());
    return std::move(stored->state);
  }
  // A copied read, since this state outlives no lock.
  auto state = store::load_state(state_path, store::Reading::Copied);
  if (!state) return std::unexpected(state_path + ": " + state.error());
  return state;
}

bool asked(const std::string& question) {
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::string answer;
  std::getline(std::cin, answer);
  // Only "y", "Y" or "yes" count as yes; anything else, including end of input, is no.
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace velkin
