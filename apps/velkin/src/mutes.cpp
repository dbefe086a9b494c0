#include "mutes.hpp"

#include <algorithm>
#include <cstdio>

#include "brask_contracts/json/value.hpp"
#include "edits.hpp"
#include "references.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

namespace store = velkin_state_store;
using namespace velkin_contracts;
using brask_contracts::json::Value;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "velkin: %s\n", message.c_str());
  return kExitFailure;
}

Value json_of(const store::Mute& m) {
  return Value::Object{{"id", m.id.to_string()},
                       {"component", m.component.to_string()},
                       {"from", m.from.to_rfc3339()},
                       {"until", m.until.to_rfc3339()},
                       {"comment", m.comment}};
}

// "orders-db (d0000000) until 2026-12-13T22:00:00Z (mute 1a2b3c4d)"
std::string described(const VigilState& state, const store::Mute& m) {
  return named(state, m.component) + " until " + m.until.to_rfc3339() + " (mute " + m.id.to_string().substr(0, 8) + ")";
}

// Under the state's lock: the document (to name components) and the mutes.
struct Locked {
  store::LockedState held;
  std::vector<store::Mute> mutes;
};
std::expected<Locked, std::string> lock(const std::string& state_path) {
  auto held = store::lock_and_load(state_path, store::Reading::Mapped);
  if (!held) return std::unexpected("error: " + state_path + ": " + held.error());
  auto mutes = store::read_mutes(store::side_path(state_path, store::kMutesFile));
  if (!mutes) return std::unexpected("error: " + mutes.error());
  return Locked{std::move(*held), std::move(*mutes)};
}

int finish(const std::string& state_path, const Settings& settings, Output& out, Locked& locked,
           const std::vector<std::string>& lines, Value::Object json) {
  if (!settings.dry_run) {
    if (auto written = store::write_mutes(store::side_path(state_path, store::kMutesFile), locked.mutes, locked.held.state); !written) {
      return fail("error: " + written.error());
    }
  }
  locked.held.lock.release();
  if (settings.json) {
    json.emplace("dry_run", settings.dry_run);
    out.line(brask_contracts::json::to_compact(Value(std::move(json))));
  } else {
    for (const auto& line : lines) out.line(line);
    if (settings.dry_run) out.line("dry run: nothing written");
  }
  return kExitSuccess;
}

}  // namespace

int mute_component(const std::string& state_path, const Settings& settings, Output& out) {
  if (settings.reference.empty()) return fail("say which component: velkin mute REF --for DURATION");
  if (settings.for_seconds <= 0) return fail("say for how long: --for 2h, say");
  auto locked = lock(state_path);
  if (!locked) return fail(locked.error());
  const auto id = resolve_component(locked->held.state, settings.reference);
  if (!id) return fail(id.error());
  const Timestamp now = Timestamp::now();
  std::erase_if(locked->mutes, [&](const store::Mute& m) { return !now.is_before(m.until); });  // ended
  const store::Mute mute{brask_contracts::ids::Uuid::new_v4(), *id, now, now.saturating_add_seconds(settings.for_seconds),
                         settings.comment};
  locked->mutes.push_back(mute);
  return finish(state_path, settings, out, *locked, {"muted " + described(locked->held.state, mute)},
                {{"mute", json_of(mute)}});
}

int unmute(const std::string& state_path, const Settings& settings, Output& out) {
  auto locked = lock(state_path);
  if (!locked) return fail(locked.error());
  const VigilState& state = locked->held.state;
  // A mute by its identifier or 4+ hex digits of it; else a component's.
  const std::string& reference = settings.reference;
  auto by_id = [&](const store::Mute& m) {
    return reference.size() >= 4 && m.id.to_string().starts_with(reference);
  };
  std::vector<store::Mute> ended;
  if (std::count_if(locked->mutes.begin(), locked->mutes.end(), by_id) > 1) {
    return fail("'" + reference + "' matches several mutes: give more of the identifier");
  }
  if (std::none_of(locked->mutes.begin(), locked->mutes.end(), by_id)) {
    const auto id = resolve_component(state, reference);
    if (!id) return fail(id.error().starts_with("no ") ? "no mute or component matches '" + reference + "'" : id.error());
    for (const auto& m : locked->mutes) {
      if (m.component == *id) ended.push_back(m);
    }
    if (ended.empty()) return fail(named(state, *id) + " is not muted");
  } else {
    ended.push_back(*std::find_if(locked->mutes.begin(), locked->mutes.end(), by_id));
  }
  std::vector<std::string> lines;
  Value::Array ids;
  for (const auto& m : ended) {
    std::erase(locked->mutes, m);
    lines.push_back("unmuted " + named(state, m.component) + " (mute " + m.id.to_string().substr(0, 8) + ")");
    ids.emplace_back(m.id.to_string());
  }
  return finish(state_path, settings, out, *locked, lines, {{"unmuted", std::move(ids)}});
}

int list_mutes(const std::string& state_path, const Settings& settings, Output& out) {
  auto state = store::load_state(state_path, store::Reading::Mapped);
  if (!state) return fail("error: " + state_path + ": " + state.error());
  auto mutes = store::read_mutes(store::side_path(state_path, store::kMutesFile));
  if (!mutes) return fail("error: " + mutes.error());
  const Timestamp now = Timestamp::now();
  std::erase_if(*mutes, [&](const store::Mute& m) { return !m.active(now); });
  std::sort(mutes->begin(), mutes->end(), [](const store::Mute& a, const store::Mute& b) { return a.until < b.until; });
  if (settings.json) {
    Value::Array array;
    for (const auto& m : *mutes) array.push_back(json_of(m));
    out.line(brask_contracts::json::to_compact(Value(std::move(array))));
    return kExitSuccess;
  }
  std::vector<Cell> rows;
  for (const auto& m : *mutes) {
    rows.insert(rows.end(), {{m.id.to_string().substr(0, 8)}, {named(*state, m.component)}, {m.until.to_rfc3339()}, {m.comment}});
  }
  out.table({"MUTE", "COMPONENT", "UNTIL", "COMMENT"}, std::move(rows));
  return kExitSuccess;
}

}  // namespace velkin
