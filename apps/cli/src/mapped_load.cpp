#include "mapped_load.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "exit_status.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkinctl {
namespace {

using velkin_state_store::os_error;

// A mapped file that another program shrinks while it is read raises SIGBUS; end the run as a
// failed read (EIO) rather than a crash. Nothing has been written at that point.
// The handler may only use what is async-signal-safe, so its line is made before it is installed.
char bus_error_line[128];
std::size_t bus_error_length = 0;

extern "C" void on_bus_error(int) {
  [[maybe_unused]] const auto ignored = ::write(2, bus_error_line, bus_error_length);
  ::_exit(kExitFailure);
}

// Ends the run as a failed read if the mapped file shrinks while it is read; restores the
// previous handler at the end of the scope.
class BusErrorGuard {
 public:
  static std::expected<BusErrorGuard, std::string> install() {
    if (bus_error_length == 0) {
      const std::string line = "error: " + os_error(EIO) + "\n";
      bus_error_length = std::min(line.size(), sizeof bus_error_line);
      std::memcpy(bus_error_line, line.data(), bus_error_length);
    }
    struct sigaction bus {};
    bus.sa_handler = on_bus_error;
    BusErrorGuard guard;
    if (::sigaction(SIGBUS, &bus, &guard.previous_) != 0) return std::unexpected(os_error(errno));
    return guard;
  }
  BusErrorGuard(BusErrorGuard&& other) noexcept : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}
  BusErrorGuard& operator=(BusErrorGuard&&) = delete;
  ~BusErrorGuard() {
    if (active_) ::sigaction(SIGBUS, &previous_, nullptr);
  }

 private:
  BusErrorGuard() = default;
  struct sigaction previous_ {};
  bool active_ = true;
};

}  // namespace

std::expected<velkin_contracts::VigilState, std::string> load_mapped_state(const std::string& path) {
  auto guard = BusErrorGuard::install();
  if (!guard) return std::unexpected(std::move(guard).error());
  return velkin_state_store::load_state(path, velkin_state_store::Reading::Mapped);
}

}  // namespace velkinctl
