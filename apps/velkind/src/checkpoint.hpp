// A checkpoint written beside the commits: a child process (fork) writes the document as it
// stood when the checkpoint began into a replacement of the state file and syncs it, while the
// receiver goes on changing its own and appending to the journal. Memory is shared until
// either side changes a page, so the document is never copied whole.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "velkin_contracts/state.hpp"
#include "velkin_state_store/journal.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkind {

class Checkpoint {
 public:
  // Called from the thread that owns `state`, not holding the state's lock (the child would hold
  // it too). Failure: "{} (os error {})".
  [[nodiscard]] static std::expected<std::unique_ptr<Checkpoint>, std::string> start(
      const std::string& path, const velkin_contracts::VigilState& state);
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;
  // A child still writing is killed; a replacement not installed is removed.
  ~Checkpoint();

  // std::nullopt while the child writes; then the checksum of what it wrote and synced, or why
  // it failed.
  [[nodiscard]] const std::optional<std::expected<velkin_state_store::Checksum, std::string>>& finished();
  // Renames the replacement over the state file.
  [[nodiscard]] std::expected<void, std::string> install() { return replacement_.install(); }

 private:
  Checkpoint(velkin_state_store::Replacement replacement, pid_t child, int report)
      : replacement_(std::move(replacement)), child_(child), report_(report) {}
  velkin_state_store::Replacement replacement_;
  pid_t child_;
  int report_;  // the pipe the child reports on
  std::optional<std::expected<velkin_state_store::Checksum, std::string>> result_;
};

}  // namespace velkind
