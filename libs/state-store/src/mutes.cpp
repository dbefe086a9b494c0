/*
 * Reads and writes the mutes side file, which holds one JSON object per mute in its list.
 */
#include "velkin_state_store/mutes.hpp"

#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "brask_error/try.hpp"
#include "velkin_state_store/side_files.hpp"

namespace velkin_state_store {

namespace json = brask_contracts::json;

std::expected<std::vector<Mute>, std::string> read_mutes(const std::string& path) {
  std::vector<Mute> mutes;
  auto read = read_side_file(path, kMutesFile, [&](json::Reader& r) -> std::expected<void, json::Error> {
    // A missing file leaves the list empty; the first entry that read_mute rejects fails the whole
    // read.
    mutes.push_back(TRY(velkin_contracts::read_mute(r)));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return mutes;
}

std::expected<void, std::string> write_mutes(const std::string& path, const std::vector<Mute>& mutes,
                                             const velkin_contracts::VigilState& state) {
  json::Value::Array list;
  for (const Mute& m : mutes) {
    // A mute naming a component the state no longer has is dropped; a mute naming no component is
    // kept.
    if (m.component && !state.components.contains(*m.component)) continue;
    list.emplace_back(velkin_contracts::mute_json(m));
  }
  return write_side_file(path, kMutesFile, std::move(list));
}

}  // namespace velkin_state_store
