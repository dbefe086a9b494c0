// apply FILE: the fleet made what a fleet file says, the plan printed as a diff.
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "brask_contracts/visible_text.hpp"
#include "edits.hpp"
#include "velkin_fleet_file/apply.hpp"

namespace velkin {

using namespace velkin_contracts;
using brask_contracts::json::Value;
using velkin_fleet_file::ComponentChange;
using velkin_fleet_file::DeclaredFleet;

namespace {

// The file read once, before the lock; and the components the person agreed to remove.
std::optional<DeclaredFleet> fleet_file;
// Both are set by `prepare_apply` and read by `apply_fleet_file`, so `prepare_apply` must run
// first because `fleet_file` is dereferenced there; `agreed_removals` stays empty when nobody was
// asked.
std::optional<std::set<ComponentId>> agreed_removals;

std::expected<DeclaredFleet, std::string> read_fleet_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened sets failbit without eof, so it is reported here as well.
  if (!in.good() && !in.eof()) return std::unexpected(path + ": cannot be read");
  auto fleet = velkin_fleet_file::parse_fleet(text.str());
  if (!fleet) return std::unexpected(path + ": " + fleet.error());
  return fleet;
}

std::string line_of(char mark, const ComponentChange& c) {
  // For example, "+ api (SHORTID): interval, owner".
  std::string line = std::string(1, mark) + " " + brask_contracts::visible(c.name) + " (" + short_id(c.id) + ")";
  for (std::size_t i = 0; i < c.phrases.size(); ++i) line += (i == 0 ? ": " : ", ") + c.phrases[i];
  return line;
}

Value json_of(const std::vector<ComponentChange>& changes) {
  Value::Array out;
  for (const ComponentChange& c : changes) {
    Value::Array phrases(c.phrases.begin(), c.phrases.end());
    out.emplace_back(Value::Object{{"id", c.id.to_string()}, {"name", c.name}, {"changes", std::move(phrases)}});
  }
  return out;
}

}  // namespace

std::expected<bool, std::string> prepare_apply(const std::string& state_path, const Settings& settings) {
  auto fleet = read_fleet_file(settings.reference);
  if (!fleet) return std::unexpected(fleet.error());
  fleet_file = std::move(*fleet);
  // As rm does, it asks on a terminal only.
  if (!settings.prune || settings.yes || settings.dry_run || ::isatty(STDIN_FILENO) == 0) return true;
  auto state = state_to_ask_about(state_path, settings);
  if (!state) return std::unexpected(state.error());
  const std::vector<ComponentId> unnamed = velkin_fleet_file::unnamed_components(*state, *fleet_file);
  // The set is recorded even when it is empty, so any removal that appears later is caught by
  // `apply_fleet_file`.
  agreed_removals.emplace(unnamed.begin(), unnamed.end());
  if (unnamed.empty()) return true;
  std::string listed;
  for (const ComponentId& id : unnamed) listed += (listed.empty() ? "" : ", ") + named(*state, id);
  // For example, two components give "Remove 2 components the file does not name: a, b?".
  return asked("Remove " + std::to_string(unnamed.size()) + (unnamed.size() == 1 ? " component" : " components") +
               " the file does not name: " + listed + "?");
}

EditResult apply_fleet_file(VigilState& state, FleetDetails& details, const Settings& settings, const Timestamp& now) {
  auto plan = velkin_fleet_file::apply_fleet(state, details, *fleet_file, settings.prune, now);
  if (!plan) return std::unexpected(settings.reference + ": " + plan.error());
  // Each removal planned now must be one the person agreed to; a component that shows up after the
  // question fails the whole edit.
  if (agreed_removals) {
    for (const ComponentChange& removed : plan->removed) {
      if (!agreed_removals->contains(removed.id)) {
        return std::unexpected(named(state, removed.id) + " was added while you were asked: nothing applied, run it again");
      }
    }
  }
  Change change;
  // Lines come out in the order added (+), changed (~) and removed (-), followed by the components
  // the file leaves alone, marked with a space.
  for (const auto& [mark, list] : {std::pair{'+', &plan->added}, {'~', &plan->changed}, {'-', &plan->removed}}) {
    for (const ComponentChange& c : *list) change.lines.push_back(line_of(mark, c));
  }
  for (const ComponentChange& c : plan->left) change.lines.push_back(line_of(' ', c));
  for (const std::string& cycle : plan->cycles) {
    change.lines.push_back("note: a cycle: " + cycle + "; each one failing degrades the others");
  }
  const auto n = [](const std::vector<ComponentChange>& list) { return std::to_string(list.size()); };
  // An empty plan says so; otherwise the wording depends on --dry-run, "plan: ... to add" or
  // "applied: ... added".
  std::string summary =
      plan->empty()     ? "nothing to change: the state is as the file says"
      : settings.dry_run ? "plan: " + n(plan->added) + " to add, " + n(plan->changed) + " to change, " + n(plan->removed) + " to remove"
                         : "applied: " + n(plan->added) + " added, " + n(plan->changed) + " changed, " + n(plan->removed) + " removed";
  // The count of untouched components is appended in all three cases.
  if (!plan->left.empty()) summary += "; " + std::to_string(plan->left.size()) + " not in the file, left as they are";
  change.lines.push_back(std::move(summary));
  Value::Array cycles(plan->cycles.begin(), plan->cycles.end());
  change.json = {{"added", json_of(plan->added)},     {"changed", json_of(plan->changed)},
                 {"removed", json_of(plan->removed)}, {"left", json_of(plan->left)},
                 {"cycles", std::move(cycles)},       {"nothing_to_change", plan->empty()}};
  change.state_changed = plan->state_changed;
  return change;
}

}  // namespace velkin
