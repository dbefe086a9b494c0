#include "checkpoint.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velkin_state_store/journal_records.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkind {

namespace store = velkin_state_store;

namespace {

// The child's report: 'K', the size and the CRC-32C; or 'E' and the reason.
void report_and_exit(int pipe, const std::expected<store::Checksum, std::string>& written) {
  std::string report;
  if (written) {
    report = "K";
    store::put_u64(report, written->size);
    store::put_u32(report, written->crc);
  } else {
    report = "E" + written.error().substr(0, 500);  // within PIPE_BUF: written at once
  }
  [[maybe_unused]] const ssize_t sent = ::write(pipe, report.data(), report.size());
  ::_exit(written ? 0 : 1);
}

}  // namespace

std::expected<std::unique_ptr<Checkpoint>, std::string> Checkpoint::start(const std::string& path,
                                                                          const velkin_contracts::VigilState& state) {
  auto replacement = store::Replacement::begin(path);
  if (!replacement) return std::unexpected(std::move(replacement).error());
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(store::os_error(errno));
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe[0]);
    ::close(pipe[1]);
    return std::unexpected(store::os_error(error));
  }
  if (child == 0) {
    // A child left by a receiver that was killed ends with it: it would hold the receiver's
    // locks for as long as it writes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // The child has this thread only: the document is written in turn, without a second thread.
    auto written = store::write_state_to(replacement->fd(), state, replacement->replaced(), false);
    if (written && ::fdatasync(replacement->fd()) != 0) written = std::unexpected(store::os_error(errno));
    report_and_exit(pipe[1], written);
  }
  ::close(pipe[1]);
  return std::unique_ptr<Checkpoint>(new Checkpoint(std::move(*replacement), child, pipe[0]));
}

Checkpoint::~Checkpoint() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report_);
}

const std::optional<std::expected<store::Checksum, std::string>>& Checkpoint::finished() {
  if (result_ || ::waitpid(child_, nullptr, WNOHANG) == 0) return result_;
  child_ = -1;
  char report[512];
  ssize_t n;
  while ((n = ::read(report_, report, sizeof report)) < 0 && errno == EINTR) {
  }
  const std::string_view got(report, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (got.size() == 13 && got[0] == 'K') {
    result_ = store::Checksum{store::get_u64(got, 1), store::get_u32(got, 9)};
  } else if (got.starts_with('E')) {
    result_ = std::unexpected(std::string(got.substr(1)));
  } else {
    result_ = std::unexpected("the process writing the checkpoint ended without a word");
  }
  return result_;
}

}  // namespace velkind
