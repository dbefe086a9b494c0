// The files that belong to a state file, beside it: the file itself, its lock, the receiver's
// instance lock, the journal's segments (with those set aside and the damaged tails kept), the
// outbox, the mutes, the copy kept while it is written in place and the temporaries of a save.
// Nothing but the programs' own code writes them: a program that writes a file a user names (an
// export, a page) refuses every one of them.
//
//   if (auto allowed = refuse_state_files(output, state); !allowed) fail(allowed.error());
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velkin_state_store {

// Beside the state file, links resolved: "<state>.lock", "<state>.instance", "<state>.journal.<N>".
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kInstanceSuffix = ".instance";
inline constexpr std::string_view kJournalSuffix = ".journal.";
// Beside the state file as its path names it: "<state>.outbox" (and the side files).
inline constexpr std::string_view kOutboxSuffix = ".outbox";

// Whether `name` (a file's name, without its directory) is one of the files of the state file
// named `state_name` in the same directory.
[[nodiscard]] bool is_state_file_name(std::string_view name, std::string_view state_name);

// Refuses `output`, a file a program is about to write, when it is the state file `state_path`
// or one of its files: compared after links are resolved, by device and inode where it exists (a
// hard link, "./velkin.json"), and by directory and name where it does not yet.
// Failure: "{output}: refused: it is the state file {state_path} or one of its own files".
[[nodiscard]] std::expected<void, std::string> refuse_state_files(const std::string& output,
                                                                  const std::string& state_path);

}  // namespace velkin_state_store
