/*
 * Reads and writes the per-component details side file: one JSON object per entry, naming its
 * component under "component". The contract's details functions read and write the other members.
 * Both directions keep only entries that are not empty and whose component is in the given state,
 * so details of components the state no longer has are dropped.
 */
#include "velkin_state_store/details_file.hpp"

#include "brask_error/try.hpp"
#include "velkin_contracts/details_json.hpp"
#include "velkin_state_store/side_files.hpp"

namespace velkin_state_store {

namespace json = brask_contracts::json;
using namespace velkin_contracts;

std::expected<FleetDetails, std::string> read_details(const std::string& path, const VigilState& state) {
  FleetDetails details;
  auto read = read_side_file(path, kDetailsFile, [&](json::Reader& r) -> std::expected<void, json::Error> {
    TRY_VOID(r.begin_object());
    std::optional<ComponentId> component;
    ComponentDetails entry;
    // Each member other than "component" goes to read_details_member, which reports whether it
    // knew the name; the member order does not matter.
    while (const auto key = TRY(r.next_key())) {
      if (*key == "component") {
        if (TRY(r.peek_kind()) != json::Kind::String) return r.fail_at_next("expected a string");
        auto id = ComponentId::from_str(TRY(r.read_string()));
        if (!id) return r.fail(id.error().message());
        component = *id;
      } else if (const std::string name(*key); !TRY(read_details_member(r, name, entry))) {
        TRY_VOID(r.skip_value());  // unknown members are skipped
      }
    }
    if (!component) return r.fail("an entry without its component");
    // A component named in two entries keeps the later one; an entry for a component the state
    // lacks, or with nothing in it, is dropped.
    if (state.components.contains(*component) && !entry.empty()) details[*component] = std::move(entry);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return details;
}

std::expected<void, std::string> write_details(const std::string& path, const FleetDetails& details,
                                               const VigilState& state) {
  json::Value::Array entries;
  for (const auto& [id, entry] : details) {
    // Skips exactly the entries reading would drop, so a save followed by a load keeps the same
    // set.
    if (entry.empty() || !state.components.contains(id)) continue;
    json::Value::Object object = details_json(entry);
    object.emplace("component", id.to_string());
    entries.emplace_back(std::move(object));
  }
  return write_side_file(path, kDetailsFile, std::move(entries));
}

}  // namespace velkin_state_store
