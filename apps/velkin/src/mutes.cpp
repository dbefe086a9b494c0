/*
 * Implements the mute, unmute and mute ls commands over a list of mutes kept either in a side file
 * beside the state file or in a store. Each editing command builds a lambda that changes the
 * vector of mutes in place and describes what it did as a MutesChange. run_mutes_edit runs that
 * lambda inside the store's edit_mutes callback, or under the state's lock after reading the mutes
 * and details side files; it writes the result unless this is a dry run, and only then prints.
 * Listing goes through read, which takes no lock, and then keeps only the mutes active now.
 */
#include "mutes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "brask_contracts/json/value.hpp"
#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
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

// Each failure goes to stderr after "velkin: " and yields kExitFailure; callers add "error: "
// themselves when the fault lies in reading or writing rather than in what the user asked.
int fail(const std::string& message) {
  std::fprintf(stderr, "velkin: %s\n", message.c_str());
  return kExitFailure;
}

// What a mute covers: "orders-db (d0000000)", or "name db-*, kind database, label team=dba".
std::string covered(const VigilState& state, const Mute& m) {
  // A mute that names a component shows only that component; the name, kind and labels are
  // described only when no component is set.
  if (m.component) return named(state, *m.component);
  std::string out;
  // A comma goes only between parts, never before the first, and a mute with no name, kind or
  // labels yields an empty string.
  const auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (!m.name.empty()) add("name " + brask_contracts::visible(m.name));
  if (m.kind) add("kind " + std::string(to_text(*m.kind)));
  for (const auto& [key, value] : m.labels) add("label " + brask_contracts::visible(key) + "=" + brask_contracts::visible(value));
  return out;
}

// "orders-db (d0000000) until 2026-12-13T22:00:00Z (mute 1a2b3c4d)"
std::string described(const VigilState& state, const Mute& m) {
  // Only the first 8 characters of the identifier are shown, which unmute accepts back because it
  // takes any prefix of 4 characters or more.
  return covered(state, m) + " until " + m.until.to_rfc3339() + " (mute " + m.id.to_string().substr(0, 8) + ")";
}

// Who sets a mute when --by does not say: the user running velkin.
std::string who() {
  // A non-empty USER wins; otherwise the password entry of the real uid, and as a last resort the
  // numeric uid as text.
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_name;
  return std::to_string(::getuid());
}

// What an edit of the mutes did.
struct MutesChange {
  // Printed one per line in text mode; the JSON object is printed instead when --json is set, with
  // print adding dry_run to it.
  std::vector<std::string> lines;
  Value::Object json;
};
using MutesEdit = std::function<std::expected<MutesChange, std::string>(std::vector<Mute>&, const VigilState&,
                                                                       const FleetDetails&)>;

// Takes the change by value because it adds "dry_run" to the JSON object before printing it; in
// text mode the dry-run notice follows the lines.
void print(const Settings& settings, Output& out, MutesChange change) {
  if (settings.json) {
    change.json.emplace("dry_run", settings.dry_run);
    out.line(brask_contracts::json::to_compact(Value(std::move(change.json))));
    return;
  }
  for (const auto& line : change.lines) out.line(line);
  if (settings.dry_run) out.line("dry run: nothing written");
}

// The edit under the state's lock, the mutes written beside the file; or in a store's transaction.
int run_mutes_edit(const std::string& state_path, const Settings& settings, Output& out, const MutesEdit& edit) {
  // Filled inside the store callback, so the edit's result outlives the lambda and can be printed
  // after the transaction returns.
  std::optional<MutesChange> change;
  if (settings.store || settings.store_file) {
    const auto url = velkin_pg_store::store_url(settings.store, settings.store_file);
    if (!url) return fail("error: the store: " + url.error());
    // Separates a refusal by the edit itself, whose message is printed bare, from a failure of the
    // store, which gets the "error: the store: " prefix.
    bool refused = false;
    auto done = velkin_pg_store::edit_mutes(*url, [&](std::vector<Mute>& mutes, const VigilState& state,
                                                      const FleetDetails& details) -> std::expected<bool, std::string> {
      auto made = edit(mutes, state, details);
      if (!made) {
        refused = true;
        return std::unexpected(made.error());
      }
      change = std::move(*made);
      // The bool handed back is !dry_run, the only way the dry-run setting reaches edit_mutes.
      return !settings.dry_run;
    });
    if (!done) return fail(refused ? done.error() : "error: the store: " + done.error());
    print(settings, out, std::move(*change));
    return kExitSuccess;
  }
  // The lock is taken before the side files are read, so reading, editing and writing the mutes
  // all happen while it is held.
  auto held = store::lock_and_load(state_path, store::Reading::Mapped);
  if (!held) return fail("error: " + state_path + ": " + held.error());
  const std::string path = store::side_path(state_path, store::kMutesFile);
  auto mutes = store::read_mutes(path);
  if (!mutes) return fail("error: " + mutes.error());
  // Details are read against the state loaded under the lock and passed to the edit, so mute can
  // count the components it covers.
  auto details = store::read_details(store::side_path(state_path, store::kDetailsFile), held->state);
  if (!details) return fail("error: " + details.error());
  auto made = edit(*mutes, held->state, *details);
  if (!made) return fail(made.error());
  // On a dry run the edit still runs in memory, so the printed change shows what would happen, but
  // no file is written.
  if (!settings.dry_run) {
    if (auto written = store::write_mutes(path, *mutes, held->state); !written) return fail("error: " + written.error());
  }
  // Released once the write is done and before any output.
  held->lock.release();
  print(settings, out, std::move(*made));
  return kExitSuccess;
}

// The mutes and the fleet they name, from the file or the store, read without a lock.
struct Read {
  VigilState state;
  std::vector<Mute> mutes;
};
// Unlike run_mutes_edit this takes no lock and reads no details; for a store, from_store supplies
// the state and the mutes in one read.
std::expected<Read, std::string> read(const std::string& state_path, const Settings& settings) {
  if (settings.store || settings.store_file) {
    auto stored = from_store(settings);
    if (!stored) return std::unexpected("error: the store: " + stored.error());
    return Read{std::move(stored->state), std::move(stored->mutes)};
  }
  auto state = store::load_state(state_path, store::Reading::Mapped);
  if (!state) return std::unexpected("error: " + state_path + ": " + state.error());
  auto mutes = store::read_mutes(store::side_path(state_path, store::kMutesFile));
  if (!mutes) return std::unexpected("error: " + mutes.error());
  return Read{std::move(*state), std::move(*mutes)};
}

}  // namespace

// Exactly one way of choosing is allowed: a component reference, or any mix of --name, --kind and
// labels; with neither or both the command refuses before any state is read. The mute is built
// here, outside the edit, and its component is resolved inside the edit against the state read
// there.
int mute_components(const std::string& state_path, const Settings& settings, Output& out) {
  const bool matches = !settings.mute_name.empty() || settings.mute_kind || !settings.labels.empty();
  if (settings.reference.empty() && !matches) {
    return fail("say what to mute: a component (velkin mute REF --for 2h), or --name GLOB, --kind KIND, -l KEY=VALUE");
  }
  if (!settings.reference.empty() && matches) return fail("a mute names one component, or matches by --name, --kind and -l");
  // Zero and negative durations are refused here, before any lock is taken or store opened.
  if (settings.for_seconds <= 0) return fail("say for how long: --for 2h, say");
  Mute mute;
  mute.id = brask_contracts::ids::Uuid::new_v4();
  mute.name = settings.mute_name;
  mute.kind = settings.mute_kind;
  // The first malformed KEY=VALUE stops the command before anything is read.
  for (const std::string& text : settings.labels) {
    auto label = parse_label(text);
    if (!label) return fail(label.error());
    mute.labels.insert(*label);
  }
  mute.comment = settings.comment;
  // value_or takes its argument by value, so who() runs even when --by is given.
  mute.by = settings.by.value_or(who());
  return run_mutes_edit(state_path, settings, out, [&](std::vector<Mute>& mutes, const VigilState& state,
                                                       const FleetDetails& details) -> std::expected<MutesChange, std::string> {
    if (!settings.reference.empty()) {
      const auto id = resolve_component(state, settings.reference);
      if (!id) return std::unexpected(id.error());
      mute.component = *id;
    }
    const Timestamp now = Timestamp::now();
    // Mutes whose end is not after now are removed from the list that gets written, so every new
    // mute also prunes the ended ones.
    std::erase_if(mutes, [&](const Mute& m) { return !now.is_before(m.until); });  // ended
    mute.from = now;
    mute.until = now.saturating_add_seconds(settings.for_seconds);
    mutes.push_back(mute);
    // muted_at is given only the new mute, so the count is what this mute alone covers; a glob
    // matching three components reports "3 components now" whatever other mutes exist.
    const std::size_t covers = muted_at({mute}, state, details, now).size();
    std::string line = "muted " + described(state, mute);
    // A component mute leaves out the count, since it covers that one component.
    if (!mute.component) line += ": " + std::to_string(covers) + (covers == 1 ? " component now" : " components now");
    return MutesChange{{std::move(line)}, {{"mute", mute_json(mute)}, {"components", static_cast<std::uint64_t>(covers)}}};
  });
}

int unmute(const std::string& state_path, const Settings& settings, Output& out) {
  return run_mutes_edit(state_path, settings, out, [&](std::vector<Mute>& mutes, const VigilState& state,
                                                       const FleetDetails&) -> std::expected<MutesChange, std::string> {
    // A mute by its identifier or 4+ hex digits of it; else those of a component.
    const std::string& reference = settings.reference;
    // A reference shorter than 4 characters never matches by identifier and goes straight to
    // component resolution; the comparison is case-sensitive against the identifier's text.
    auto by_id = [&](const Mute& m) { return reference.size() >= 4 && m.id.to_string().starts_with(reference); };
    std::vector<Mute> ended;
    // An ambiguous identifier prefix is refused here, so it is never retried as a component
    // reference.
    if (std::count_if(mutes.begin(), mutes.end(), by_id) > 1) {
      return std::unexpected("'" + reference + "' matches several mutes: give more of the identifier");
    }
    if (std::none_of(mutes.begin(), mutes.end(), by_id)) {
      const auto id = resolve_component(state, reference);
      if (!id) {
        // The "no component" message is widened to say neither a mute nor a component matched; an
        // ambiguity message from resolve_component passes through unchanged.
        return std::unexpected(id.error().starts_with("no ") ? "no mute or component matches '" + reference + "'" : id.error());
      }
      for (const auto& m : mutes) {
        // Only mutes that name this component directly are ended; mutes that cover it by name,
        // kind or labels stay.
        if (m.component == *id) ended.push_back(m);
      }
      if (ended.empty()) return std::unexpected(named(state, *id) + " has no mute of its own (velkin mute ls lists the mutes)");
    } else {
      ended.push_back(*std::find_if(mutes.begin(), mutes.end(), by_id));
    }
    MutesChange change;
    Value::Array ids;
    for (const auto& m : ended) {
      // std::erase removes every element equal to m, going by Mute's equality.
      std::erase(mutes, m);
      change.lines.push_back("unmuted " + covered(state, m) + " (mute " + m.id.to_string().substr(0, 8) + ")");
      ids.emplace_back(m.id.to_string());
    }
    change.json = {{"unmuted", std::move(ids)}};
    return change;
  });
}

int list_mutes(const std::string& state_path, const Settings& settings, Output& out) {
  auto got = read(state_path, settings);
  if (!got) return fail(got.error());
  const Timestamp now = Timestamp::now();
  std::vector<Mute>& mutes = got->mutes;
  // Only mutes active now are listed, sorted so the soonest to end comes first.
  std::erase_if(mutes, [&](const Mute& m) { return !m.active(now); });
  std::sort(mutes.begin(), mutes.end(), [](const Mute& a, const Mute& b) { return a.until < b.until; });
  if (settings.json) {
    Value::Array array;
    for (const auto& m : mutes) array.emplace_back(mute_json(m));
    out.line(brask_contracts::json::to_compact(Value(std::move(array))));
    return kExitSuccess;
  }
  std::vector<Cell> rows;
  for (const auto& m : mutes) {
    // Each mute adds five cells to one flat vector, one per header column in order.
    rows.insert(rows.end(), {{m.id.to_string().substr(0, 8)}, {covered(got->state, m)}, {m.until.to_rfc3339()}, {m.by}, {m.comment}});
  }
  out.table({"MUTE", "COVERS", "UNTIL", "BY", "COMMENT"}, std::move(rows));
  return kExitSuccess;
}

}  // namespace velkin
