#include "velkin_state_store/mutes.hpp"

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_error/try.hpp"
#include "velkin_state_store/side_files.hpp"

namespace velkin_state_store {

namespace json = brask_contracts::json;
using velkin_contracts::ComponentId;
using velkin_contracts::Timestamp;

std::expected<std::vector<Mute>, std::string> read_mutes(const std::string& path) {
  std::vector<Mute> mutes;
  auto read = read_side_file(path, kMutesFile, [&](json::Reader& r) -> std::expected<void, json::Error> {
    auto string = [&]() -> std::expected<std::string, json::Error> {
      if (TRY(r.peek_kind()) != json::Kind::String) return r.fail_at_next("expected a string");
      return std::string(TRY(r.read_string()));
    };
    TRY_VOID(r.begin_object());
    Mute mute;
    while (const auto field = TRY(r.next_key())) {
      const std::string name(*field);
      if (name == "comment") {
        mute.comment = TRY(string());
        continue;
      }
      if (name != "id" && name != "component" && name != "from" && name != "until") {
        TRY_VOID(r.skip_value());
        continue;
      }
      const std::string value = TRY(string());
      if (name == "id") {
        const auto id = brask_contracts::ids::Uuid::parse(value);
        if (!id) return r.fail("not an identifier: " + value);
        mute.id = *id;
      } else if (name == "component") {
        const auto id = ComponentId::from_str(value);
        if (!id) return r.fail(id.error().message());
        mute.component = *id;
      } else {
        const auto at = Timestamp::from_str(value);
        if (!at) return r.fail(at.error().message());
        (name == "from" ? mute.from : mute.until) = *at;
      }
    }
    mutes.push_back(std::move(mute));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return mutes;
}

std::expected<void, std::string> write_mutes(const std::string& path, const std::vector<Mute>& mutes,
                                             const velkin_contracts::VigilState& state) {
  json::Value::Array list;
  for (const Mute& m : mutes) {
    if (!state.components.contains(m.component)) continue;
    list.emplace_back(json::Value::Object{{"id", m.id.to_string()},
                                          {"component", m.component.to_string()},
                                          {"from", m.from.to_rfc3339()},
                                          {"until", m.until.to_rfc3339()},
                                          {"comment", m.comment}});
  }
  return write_side_file(path, kMutesFile, std::move(list));
}

}  // namespace velkin_state_store
