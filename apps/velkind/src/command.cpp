#include "command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace velkind {

namespace asio = boost::asio;

namespace {

// After SIGTERM, how long the group has before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);

// One run, alive until the program has been reaped.
struct Run : std::enable_shared_from_this<Run> {
  Run(const asio::any_io_executor& executor, pid_t child, int pidfd, int input_fd, std::chrono::seconds limit,
      std::function<void(CommandEnd)> then)
      : pid(child), exited(executor, pidfd), input(executor, input_fd), timer(executor), recheck(executor),
        timeout(limit), done(std::move(then)) {}

  void start(std::string body) {
    text = std::move(body);
    auto self = shared_from_this();
    // The notification, then the end of input; a program that does not read it all ends the write.
    asio::async_write(input, asio::buffer(text), [self](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      self->input.close(ignored);
    });
    watch();
    timer.expires_after(timeout);
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      self->timed_out = true;
      ::kill(-self->pid, SIGTERM);
      self->timer.expires_after(kTermGrace);
      self->timer.async_wait([self](boost::system::error_code again) {
        if (!again) ::kill(-self->pid, SIGKILL);
      });
    });
  }

  // Waits for the program to end. The pidfd's readiness is taken as a hint only: a wakeup while
  // the program runs (seen under load) is followed by a look every few milliseconds, since a
  // blocking wait here would stall the writes of its input that it may be waiting for.
  void watch() {
    auto self = shared_from_this();
    exited.async_wait(asio::posix::descriptor_base::wait_read, [self](boost::system::error_code ec) {
      if (ec || self->ended()) return self->reap(ec);
      self->look_again();
    });
  }
  void look_again() {
    auto self = shared_from_this();
    recheck.expires_after(std::chrono::milliseconds(20));
    recheck.async_wait([self](boost::system::error_code ec) {
      if (ec || self->ended()) return self->reap(ec);
      self->look_again();
    });
  }
  [[nodiscard]] bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // `ec`: the wait was given up (the deliverer stopping), and the program is ended rather than
  // waited for.
  void reap(boost::system::error_code ec) {
    if (ec) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    recheck.cancel();
    timer.cancel();
    if (timed_out) ::kill(-pid, SIGKILL);  // whatever of the group is left
    CommandEnd end;
    if (timed_out) {
      end.detail = "timed out after " + std::to_string(timeout.count()) + "s";
    } else if (WIFEXITED(status)) {
      end.ran = true;
      end.exit_status = WEXITSTATUS(status);
      end.detail = "exit status " + std::to_string(end.exit_status);
    } else {
      end.detail = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    done(std::move(end));
  }

  pid_t pid;
  asio::posix::stream_descriptor exited;  // the pidfd: readable once the program has ended
  asio::posix::stream_descriptor input;
  asio::steady_timer timer;
  asio::steady_timer recheck;  // after a wakeup of the pidfd's that was not the end
  std::chrono::seconds timeout;
  std::function<void(CommandEnd)> done;
  std::string text;
  bool timed_out = false;
};

// Spawns `path` with `argv`; standard input from `input`, standard output to /dev/null; the
// process id, or the error number.
int spawn(const std::string& path, const std::vector<std::string>& argv, int input, int null, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, input, 0);
  ::posix_spawn_file_actions_adddup2(&actions, null, 1);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

void run_command(const asio::any_io_executor& executor, const std::vector<std::string>& argv, std::string input,
                 std::chrono::seconds timeout, std::function<void(CommandEnd)> done) {
  auto fail = [&](const std::string& why) {
    asio::post(executor, [done = std::move(done), why] { done(CommandEnd{false, -1, "did not start: " + why}); });
  };
  const std::string path = argv.empty() ? std::string() : program_path(argv[0]);
  if (path.empty()) return fail("no program " + (argv.empty() ? std::string() : argv[0]));
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  const int error = null < 0 ? errno : spawn(path, argv, pipe[0], null, pid);
  ::close(pipe[0]);
  if (null >= 0) ::close(null);
  if (error != 0) {
    ::close(pipe[1]);
    return fail(std::strerror(error));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // No pidfd (a kernel before 5.3): end it rather than leave it unwatched.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe[1]);
    return fail(std::strerror(errno));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe[1], F_SETFL, ::fcntl(pipe[1], F_GETFL) | O_NONBLOCK);
  std::make_shared<Run>(executor, pid, pidfd, pipe[1], timeout, std::move(done))->start(std::move(input));
}

}  // namespace velkind
