// A state file read mapped faults (SIGBUS) when another program shrinks it meanwhile. For the
// length of a load, this guard ends the process as the failed read it is: it writes the line
// the program chose to standard error and exits with the program's status, instead of dying of
// the signal. Nothing has been written at that point.
//
//   auto guard = velkin_state_store::MappedFaultGuard::install("error: ...\n", 1);
//   auto state = velkin_state_store::load_state(path, velkin_state_store::Reading::Mapped);
#pragma once

#include <signal.h>

#include <expected>
#include <string>

namespace velkin_state_store {

class MappedFaultGuard {
 public:
  // Fails with "{} (os error {})" when the handler cannot be installed.
  [[nodiscard]] static std::expected<MappedFaultGuard, std::string> install(const std::string& line, int exit_status);
  MappedFaultGuard(MappedFaultGuard&& other) noexcept;
  MappedFaultGuard& operator=(MappedFaultGuard&&) = delete;
  ~MappedFaultGuard();  // the previous handler again

 private:
  MappedFaultGuard() = default;
  struct sigaction previous_ {};
  bool active_ = true;
};

}  // namespace velkin_state_store
