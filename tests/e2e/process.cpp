#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "velkin_contracts/state_json.hpp"

namespace velkinctl::e2e {
namespace fs = std::filesystem;

namespace {

pid_t spawn(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options,
            const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> argv_storage{VELKINCTL_PATH};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
  if (::chdir(dir.c_str()) != 0) ::_exit(125);
  if (options.file_size_limit) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(*options.file_size_limit);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(125);
  }
  if (options.as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run(const fs::path& dir, const std::vector<std::string>& args, const RunOptions& options) {
  char out_template[] = "/tmp/velkinctl-e2e-out-XXXXXX";
  char err_template[] = "/tmp/velkinctl-e2e-err-XXXXXX";
  const int out_fd = ::mkstemp(out_template);
  const int err_fd = ::mkstemp(err_template);
  ::close(out_fd);
  ::close(err_fd);
  RunResult result;
  result.status = wait_for(spawn(dir, args, options, out_template, err_template));
  result.out = read_file(out_template);
  result.err = read_file(err_template);
  ::unlink(out_template);
  ::unlink(err_template);
  return result;
}

pid_t start(const fs::path& dir, const std::vector<std::string>& args) {
  return spawn(dir, args, {}, "/dev/null", "/dev/null");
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
  auto state = velkin_contracts::read_state(read_file(path));
  if (!state) throw std::runtime_error(state.error());
  return std::move(*state);
}

ScratchDir::ScratchDir() {
  char name[] = "/tmp/velkinctl-e2e-XXXXXX";
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  fs::permissions(path_, fs::perms::all);  // reachable after dropping privileges
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const auto start = text.find(before);
  if (start == std::string::npos) return {};
  const auto from = start + before.size();
  const auto end = text.find(after, from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace velkinctl::e2e
