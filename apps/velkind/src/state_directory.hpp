// The state's directory takes new files (the state, its lock, the outbox): said at start and by
// readiness.
#pragma once

#include <optional>
#include <string>

namespace velkind {

// Why the directory of `state` cannot take new files, or std::nullopt.
[[nodiscard]] std::optional<std::string> unwritable_directory(const std::string& state);

}  // namespace velkind
