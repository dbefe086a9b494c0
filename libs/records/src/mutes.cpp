/*
 * Decides which components are muted at a given time and converts mutes to and from JSON objects.
 * A mute either names one component or describes components by name pattern, type and labels.
 * muted_at first checks which mutes are active, takes the named components directly, and scans the
 * fleet only for the describing mutes, using the FleetDetails labels. The result is a sorted list
 * with no duplicates.
 */
#include "velkin_contracts/mutes.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "brask_error/try.hpp"
#include "velkin_contracts/details_json.hpp"

namespace velkin_contracts {

namespace json = brask_contracts::json;

// A named component alone decides, and the name, type and labels are then ignored. Otherwise every
// criterion that is set must hold, so a mute with none of them covers every component.
bool Mute::covers(const VigilComponent& c, const ComponentDetails* details) const {
  if (component) return c.component_id == *component;
  // The name is a shell-style pattern matched by fnmatch with no flags, so "api-*" covers
  // "api-eu". fnmatch returns 0 on a match.
  if (!name.empty() && ::fnmatch(name.c_str(), c.name.c_str(), 0) != 0) return false;
  if (kind && c.component_type != *kind) return false;
  for (const auto& [key, value] : labels) {
    // A label requirement can never be met by a component without details.
    if (details == nullptr) return false;
    const auto it = details->labels.find(key);
    // A label must be present with exactly the given value; there are no patterns for labels.
    if (it == details->labels.end() || it->second != value) return false;
  }
  return true;
}

// A mute that names a component adds that id even when state.components does not hold it. The
// fleet is walked, once, only if some active mute describes components rather than naming one.
std::vector<ComponentId> muted_at(const std::vector<Mute>& mutes, const VigilState& state, const FleetDetails& details,
                                  const Timestamp& at) {
  std::vector<const Mute*> active;
  std::vector<ComponentId> out;
  for (const Mute& m : mutes) {
    if (!m.active(at)) continue;
    if (m.component) {
      out.push_back(*m.component);  // found at once, however large the fleet
    } else {
      active.push_back(&m);
    }
  }
  if (!active.empty()) {
    for (const auto& [id, component] : state.components) {
      const ComponentDetails* d = details_of(details, id);
      // A component is added once however many active mutes cover it.
      if (std::any_of(active.begin(), active.end(), [&](const Mute* m) { return m->covers(component, d); })) out.push_back(id);
    }
  }
  // Sorting followed by unique removes the duplicates that named mutes and describing mutes can
  // produce together.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// id, from, until and comment are always written. The other members appear only when set, so
// reading the object back leaves the unset ones at their defaults.
json::Value::Object mute_json(const Mute& m) {
  json::Value::Object out{{"id", m.id.to_string()},
                          {"from", m.from.to_rfc3339()},
                          {"until", m.until.to_rfc3339()},
                          {"comment", m.comment}};
  if (m.component) out.emplace("component", m.component->to_string());
  if (!m.name.empty()) out.emplace("name", m.name);
  if (m.kind) out.emplace("kind", std::string(to_text(*m.kind)));
  if (!m.labels.empty()) out.emplace("labels", labels_json(m.labels));
  if (!m.by.empty()) out.emplace("by", m.by);
  return out;
}

// Unknown keys are skipped, and every known member except labels must be a string. A member given
// twice keeps its later value, and no member is required: a missing one keeps Mute's default.
std::expected<Mute, json::Error> read_mute(json::Reader& r) {
  auto string = [&]() -> std::expected<std::string, json::Error> {
    if (TRY(r.peek_kind()) != json::Kind::String) return r.fail_at_next("expected a string");
    return std::string(TRY(r.read_string()));
  };
  TRY_VOID(r.begin_object());
  Mute mute;
  // A mute's key may occur only once per object is not checked; each occurrence simply overwrites.
  while (const auto field = TRY(r.next_key())) {
    const std::string name(*field);
    if (name == "labels") {
      mute.labels = TRY(read_labels(r));
      continue;
    }
    if (name != "id" && name != "component" && name != "from" && name != "until" && name != "comment" && name != "name" &&
        name != "kind" && name != "by") {
      TRY_VOID(r.skip_value());  // a later version's
      continue;
    }
    // The string is read before the key is looked at, so a non-string for any of these keys fails
    // with "expected a string".
    std::string value = TRY(string());
    if (name == "id") {
      const auto id = brask_contracts::ids::Uuid::parse(value);
      if (!id) return r.fail("not an identifier: " + value);
      mute.id = *id;
    } else if (name == "component") {
      const auto id = ComponentId::from_str(value);
      if (!id) return r.fail(id.error().message());
      mute.component = *id;
    } else if (name == "from" || name == "until") {
      const auto at = Timestamp::from_str(value);
      if (!at) return r.fail(at.error().message());
      (name == "from" ? mute.from : mute.until) = *at;
    } else if (name == "kind") {
      // The type may be written in any spelling that from_any_spelling accepts, not only its exact
      // text form.
      const auto kind = from_any_spelling<ComponentType>(value);
      if (!kind) return r.fail(unknown_variant_message<ComponentType>(value));
      mute.kind = *kind;
    } else {
      (name == "comment" ? mute.comment : name == "name" ? mute.name : mute.by) = std::move(value);
    }
  }
  return mute;
}

}  // namespace velkin_contracts
