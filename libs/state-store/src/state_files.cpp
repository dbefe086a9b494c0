/*
 * Decides whether a path names one of a state file's own files: the state itself, its save
 * temporaries, its journal segments and their set-aside copies, its lock, instance and outbox
 * files, and its side files. An output path is refused in two ways. The first is a name match
 * inside the state's directory, with the directory compared by device and inode. The second is a
 * scan of that directory for any state-file name whose inode is the output's own, which catches
 * hard links and other names for the same file. Both the state path as given and its resolved
 * target are checked, because the state's files may lie beside either one.
 */
#include "velkin_state_store/state_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/side_files.hpp"

namespace velkin_state_store {

namespace {

// Everything after the last slash, and the whole path when it has no slash; a path ending in a
// slash gives the empty name.
std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Device and inode together identify one file whatever name reaches it; an inode number alone is
// unique only within its device.
struct Inode {
  dev_t device;
  ino_t inode;
  bool operator==(const Inode&) const = default;
};
std::optional<Inode> inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Inode{st.st_dev, st.st_ino};
}

// Whether a file of the state named `state_name` in `directory` is `output` itself.
bool one_of_them(const std::string& directory, const std::string& state_name, const Inode& output) {
  // A directory that cannot be opened counts as holding none of the files, so the refusal then
  // rests on the name check alone.
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_state_file_name(entry->d_name, state_name) && inode_of(directory + "/" + entry->d_name) == output) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool is_state_file_name(std::string_view name, std::string_view state_name) {
  if (name == state_name) return true;
  // The temporaries of a save and the copy kept while one is written in place: ".<state>.…".
  if (name.size() > state_name.size() + 2 && name.starts_with('.') && name.substr(1).starts_with(state_name) &&
      name[state_name.size() + 1] == '.') {
    return true;
  }
  // Otherwise the name must be the state's name followed by exactly one known suffix, or by the
  // journal suffix and anything after it. For example, with the state "state.json", the name
  // ".state.json.x" has already matched above: its 13 bytes exceed 10 + 2, and the byte just after
  // the state's name is '.'.
  if (!name.starts_with(state_name)) return false;
  const std::string_view rest = name.substr(state_name.size());
  if (rest.starts_with(kJournalSuffix)) return true;
  constexpr std::array kOwn{kLockSuffix, kInstanceSuffix, kOutboxSuffix};
  return std::find(kOwn.begin(), kOwn.end(), rest) != kOwn.end() ||
         std::any_of(kSideFiles.begin(), kSideFiles.end(), [&](const SideFile& f) { return rest == f.suffix; });
}

std::expected<void, std::string> refuse_state_files(const std::string& output, const std::string& state_path) {
  const auto refused = [&] {
    return std::unexpected(output + ": refused: it is the state file " + state_path + " or one of its own files");
  };
  auto resolved_output = resolve_links(output);
  if (!resolved_output) return {};  // the write fails of itself
  const auto output_directory = inode_of(directory_of(*resolved_output));
  const auto output_file = inode_of(*resolved_output);
  const std::string output_name = name_of(*resolved_output);
  // The state's files lie beside the file (links resolved) and beside the path as named.
  auto target = resolve_links(state_path);
  // When resolving fails or finds no link, both entries are the same path and the same checks run
  // twice, which is harmless.
  for (const std::string& state : {state_path, target.value_or(state_path)}) {
    const std::string directory = directory_of(state);
    const std::string state_name = name_of(state);
    // Refuses on the name alone, so an output that does not exist yet is still refused when it
    // would be created under a state-file name.
    if (output_directory && inode_of(directory) == output_directory && is_state_file_name(output_name, state_name)) {
      return refused();
    }
    // Catches an output that reaches one of the state's files under an unrelated name, such as a
    // hard link or a path through another directory.
    if (output_file && one_of_them(directory, state_name, *output_file)) return refused();
  }
  return {};
}

}  // namespace velkin_state_store
