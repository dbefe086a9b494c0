/*
 * Installs a SIGBUS handler that writes a preset line to standard error and exits with a preset
 * status. The returned guard keeps the previous action and puts it back when destroyed.
 */
#include "velkin_state_store/mapped_fault.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "velkin_state_store/os_error.hpp"

namespace velkin_state_store {
namespace {

// A signal handler may only use what is async-signal-safe: its line and status are set before
// it is installed.
char fault_line[256];
std::size_t fault_length = 0;
int fault_status = 1;

extern "C" void on_mapped_fault(int) {
  [[maybe_unused]] const auto ignored = ::write(2, fault_line, fault_length);
  ::_exit(fault_status);
}

}  // namespace

std::expected<MappedFaultGuard, std::string> MappedFaultGuard::install(const std::string& line, int exit_status) {
  // A longer line is cut to the buffer's 256 bytes.
  fault_length = std::min(line.size(), sizeof fault_line);
  std::memcpy(fault_line, line.data(), fault_length);
  fault_status = exit_status;
  struct sigaction action {};
  action.sa_handler = on_mapped_fault;
  MappedFaultGuard guard;
  if (::sigaction(SIGBUS, &action, &guard.previous_) != 0) return std::unexpected(os_error(errno));
  return guard;
}

// The moved-from guard gives up active_, so the previous action is restored only once.
MappedFaultGuard::MappedFaultGuard(MappedFaultGuard&& other) noexcept
    : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

MappedFaultGuard::~MappedFaultGuard() {
  if (active_) ::sigaction(SIGBUS, &previous_, nullptr);
}

}  // namespace velkin_state_store
