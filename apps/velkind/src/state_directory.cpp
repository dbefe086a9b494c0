/*
 * Checks that the state file's directory can take new files, giving a readable reason when it
 * cannot.
 */
#include "state_directory.hpp"

#include <unistd.h>

#include <cerrno>

#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkind {

std::optional<std::string> unwritable_directory(const std::string& state) {
  const std::string directory = velkin_state_store::directory_of(state);
  // Creating files in a directory needs both write and search permission; errno from this failed
  // call names why.
  if (::access(directory.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return "the state's directory " + directory + " cannot be written: " + velkin_state_store::os_error(errno);
}

}  // namespace velkind
