#include "velkin_state_store/mutes.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_error/try.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_files.hpp"

namespace velkin_state_store {

namespace json = brask_contracts::json;
using velkin_contracts::ComponentId;
using velkin_contracts::Timestamp;

std::string mutes_path(const std::string& state_path) { return state_path + std::string(kMutesSuffix); }

std::expected<std::vector<Mute>, std::string> read_mutes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::vector<Mute>{};
    return std::unexpected(path + ": " + os_error(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  std::vector<Mute> mutes;
  json::Reader r(text);
  auto string = [&]() -> std::expected<std::string, json::Error> {
    if (TRY(r.peek_kind()) != json::Kind::String) return r.fail_at_next("expected a string");
    return std::string(TRY(r.read_string()));
  };
  auto parse = [&]() -> std::expected<void, json::Error> {
    if (TRY(r.peek_kind()) != json::Kind::Object) return r.fail_at_next("expected an object");
    TRY_VOID(r.begin_object());
    while (const auto key = TRY(r.next_key())) {
      if (*key != "mutes") {
        TRY_VOID(r.skip_value());  // unknown members are skipped
        continue;
      }
      if (TRY(r.peek_kind()) != json::Kind::Array) return r.fail_at_next("expected a list of mutes");
      TRY_VOID(r.begin_array());
      while (TRY(r.next_element())) {
        if (TRY(r.peek_kind()) != json::Kind::Object) return r.fail_at_next("expected a mute object");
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
      }
    }
    return r.finish();
  };
  if (auto parsed = parse(); !parsed) return std::unexpected(path + ": " + json::describe(text, parsed.error()));
  return mutes;
}

std::expected<void, std::string> write_mutes(const std::string& path, const std::vector<Mute>& mutes) {
  json::Value::Array list;
  for (const Mute& m : mutes) {
    list.emplace_back(json::Value::Object{{"id", m.id.to_string()},
                                          {"component", m.component.to_string()},
                                          {"from", m.from.to_rfc3339()},
                                          {"until", m.until.to_rfc3339()},
                                          {"comment", m.comment}});
  }
  return replace_file(path, json::to_compact(json::Value(json::Value::Object{{"mutes", std::move(list)}})) + "\n");
}

}  // namespace velkin_state_store
