// Files beside the state that hold what its document cannot (a save drops the members the
// document does not know): the mutes (STATE.mutes) and the components' details (STATE.details).
// Each is one JSON object whose list member holds an object per entry, each naming its
// component. velkin writes them under the state's lock, crash-safely, after the state; entries
// of components the state no longer holds are ignored and left out of the next write. An export
// writes them beside its file as companions (FILE.mutes, FILE.details), never into the state.
//
//   {"components":[{"component":"…","labels":{"team":"payments"},"owner":"…"}]}
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "brask_contracts/json/error.hpp"
#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"

namespace velkin_state_store {

struct SideFile {
  std::string_view suffix;  // after the state's path
  std::string_view list;    // the member holding the entries
};
inline constexpr SideFile kMutesFile{".mutes", "mutes"};
inline constexpr SideFile kDetailsFile{".details", "components"};
inline constexpr std::array kSideFiles{kMutesFile, kDetailsFile};

[[nodiscard]] inline std::string side_path(const std::string& state_path, const SideFile& file) {
  return state_path + std::string(file.suffix);
}

// Reads the entries of the file at `path`, each by `entry` (the reader at the entry's object);
// nothing when the file does not exist. Unknown members are skipped. A damaged file is an error:
// "{path}: MESSAGE at line L column C", or the file's I/O error.
using ReadEntry = std::function<std::expected<void, brask_contracts::json::Error>(brask_contracts::json::Reader&)>;
[[nodiscard]] std::expected<void, std::string> read_side_file(const std::string& path, const SideFile& file,
                                                              const ReadEntry& entry);

// Replaces the file with `entries` (crash-safely); with none, removes it.
[[nodiscard]] std::expected<void, std::string> write_side_file(const std::string& path, const SideFile& file,
                                                               brask_contracts::json::Value::Array entries);

}  // namespace velkin_state_store
