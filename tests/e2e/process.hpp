// Runs the real velkinctl binary in a directory and collects what it printed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkinctl::e2e {

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // peak resident set, when measured
};

struct RunOptions {
  std::optional<long> file_size_limit;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  bool as_nobody = false;               // drop root privileges to uid/gid 65534 first (and run a
                                        // copy of velkinctl that uid 65534 can reach)
  std::vector<std::string> wrapper;     // a command that runs velkinctl, such as strace
  std::string program;                  // another program to run than velkinctl (a path)
  std::vector<std::string> environment; // NAME=VALUE set for the run
  bool measure_memory = false;          // fill max_rss_kb (runs under GNU time)
};

// Runs velkinctl with `args` in `dir` and waits for it.
RunResult run(const std::filesystem::path& dir, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Starts velkinctl (or `options.program`) without waiting; returns its pid. Output goes to /dev/null.
pid_t start(const std::filesystem::path& dir, const std::vector<std::string>& args, const RunOptions& options = {});
// Waits for a started process; its exit status, or 128 + signal.
int wait_for(pid_t pid);

// The names in a directory, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The document as every program sees it: the file with its journal applied.
velkin_contracts::VigilState load(const std::filesystem::path& path);

// A fresh temporary directory, removed with its content at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The text between the first occurrence of `before` and the next `after`.
std::string between(const std::string& text, const std::string& before, const std::string& after);

}  // namespace velkinctl::e2e
