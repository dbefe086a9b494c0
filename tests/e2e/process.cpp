/*
 * Runs velkinctl as a child process in a given directory and gives tests small file helpers. run
 * opens two close-on-exec pipes, spawn forks and, in the child, redirects output, enters the
 * directory, applies the optional file-size limit and privilege drop, then execs. The parent
 * closes its write ends, drain collects both streams to their end, and wait_for reaps the child.
 * start sends output to /dev/null and leaves the reaping to a later wait_for. With measure_memory,
 * GNU time wraps the command and writes the peak to a temporary file that run parses afterwards.
 */
#include "process.hpp"

#include "velkin_state_store/state_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "velkin_contracts/state_json.hpp"

namespace velkinctl::e2e {
namespace fs = std::filesystem;

namespace {

// A copy of velkinctl that any user can run: the build tree may lie in a directory that only
// its owner can enter (root's home, for one). Made once per test process, removed at its end.
const std::string& binary_for_anyone() {
  static const std::string path = [] {
    char dir[] = "/tmp/velkinctl-bin-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = fs::path(dir) / "velkinctl";
    fs::copy_file(VELKINCTL_PATH, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // std::atexit takes a plain function pointer, so the cleanup lambda cannot capture; it reads
    // this static instead.
    static const std::string directory = dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(directory, ignored);
    });
    return copy.string();
  }();
  return path;
}

// Starts velkinctl with its standard output and error on the given descriptors.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options,
            int out, int err) {
  // Any wrapper comes first, so it becomes argv[0] and receives velkinctl's path as its first
  // argument.
  std::vector<std::string> argv_storage = options.wrapper;
  argv_storage.push_back(!options.program.empty() ? options.program
                         : options.as_nobody       ? binary_for_anyone()
                                                   : std::string(VELKINCTL_PATH));
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_storage = options.environment;
  std::vector<char*> envp;
  // Both vectors are built before fork because the child may not allocate; the inherited
  // environment comes first, then the options' entries.
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : environment_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
  // Relative paths, the default velkin.json included, resolve inside the scratch directory.
  if (::chdir(dir.c_str()) != 0) ::_exit(125);
  if (options.file_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(*options.file_size_limit);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(125);
  }
  // Order matters: once setuid gives up root, setgroups and setgid would fail. Status 125 marks a
  // setup failure and 127 a failed exec.
  if (options.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    ::_exit(125);
  }
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Reads both pipes to their end, whichever has data first.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are polled together so a child filling one pipe cannot block while the parent waits
  // on the other; a closed stream gets fd -1, which poll ignores.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by SIGKILL (9) reports 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps stray copies of the pipe ends out of the child; dup2 onto 1 and 2 clears
  // the flag for those two.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  RunOptions effective = options;
  // mkstemp only reserves a unique name; the file is closed at once and GNU time writes into it
  // through -o.
  char rss_path[] = "/tmp/velkinctl-rss-XXXXXX";
  if (options.measure_memory) {
    ::close(::mkstemp(rss_path));
    // GNU time forks velkinctl from a small process and reports its own child's peak.
    effective.wrapper.insert(effective.wrapper.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_path});
  }
  const pid_t pid = spawn(dir, args, effective, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  drain(out[0], err[0], result.out, result.err);
  result.status = wait_for(pid);
  if (options.measure_memory) {
    // The "%M" format prints the peak resident set in kilobytes.
    result.max_rss_kb = std::atol(read_file(rss_path).c_str());
    ::unlink(rss_path);
  }
  return result;
}

pid_t start(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(dir, args, options, null, null);
  ::close(null);
  return pid;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes results comparable regardless of the directory's own order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

velkin_contracts::VigilState load(const fs::path& path) {
  auto state = velkin_state_store::load_state(path, velkin_state_store::Reading::Copied);
  if (!state) throw std::runtime_error(state.error());
  return std::move(*state);
}

ScratchDir::ScratchDir() {
  char name[] = "/tmp/velkinctl-e2e-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  // Opened to everyone so a child running as uid 65534 can create files here.
  fs::permissions(path_, fs::perms::all);  // reachable after dropping privileges
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have narrowed the directory's permissions; owner access is restored so remove_all
  // can enter and delete it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) return {};
  const auto from = start + before.size();
  const auto end = text.find(after, from);
  // For "component 1a registered" with "component " and " registered" this yields "1a"; with no
  // `after`, everything to the end.
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace velkinctl::e2e
