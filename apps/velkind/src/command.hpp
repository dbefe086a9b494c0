// A command receiver's program, run for one notification: started with posix_spawn in a process
// group of its own, with the default signal dispositions and an empty signal mask, and no
// descriptor of velkind's but standard error (standard input is the notification, standard
// output goes nowhere). At the timeout the whole group is sent SIGTERM, and SIGKILL a moment
// later, so that a pipeline's children go too. Its end is learnt through a pidfd on the
// caller's event loop: no thread waits for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkind {

struct CommandEnd {
  bool ran = false;      // it was started and ended by itself within the timeout
  int exit_status = -1;  // when it ran and exited
  std::string detail;    // "exit status N", "killed by signal N", "timed out after Ns", "did not start: ..."
};

// The program a command names, searched in PATH as a shell would; empty when none is found.
[[nodiscard]] std::string program_path(const std::string& name);

// Starts `argv` with `input` on its standard input; `done` is called on `executor` when it has
// ended (or could not start).
void run_command(const boost::asio::any_io_executor& executor, const std::vector<std::string>& argv, std::string input,
                 std::chrono::seconds timeout, std::function<void(CommandEnd)> done);

}  // namespace velkind
