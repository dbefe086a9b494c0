/*
 * Runs velkind as a child process and talks to it over HTTP on loopback. Connection opens a TCP
 * socket with send and receive timeouts, optionally bound to another local source address, and
 * parses answers out of a buffer that carries any extra bytes over to the next receive. request
 * sends one bodiless request on a fresh connection. Velkind forks the program with standard error
 * going to a log file, learns its port from the first line of standard output, and reaps it in
 * stop or wait, failing the test when the log holds a sanitizer report. metric, after_evaluations
 * and delivered_all poll /metrics through eventually.
 */
#include "receiver_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velkind::e2e {

namespace fs = std::filesystem;

Connection::Connection(int port, int timeout_ms, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // The milliseconds are split into seconds and microseconds: 1500 becomes {1, 500000}. Once a
  // timeout passes, recv fails, so receive gives back status 0 rather than hanging.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from != "127.0.0.1") {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as a failed send, not a SIGPIPE that would
    // end the test process; partial sends loop until every byte is out.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

HttpAnswer Connection::receive(bool to_head) {
  HttpAnswer answer;
  auto fill = [&] {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // pending_ outlives this call, so bytes read past one answer stay for the next receive on the
  // same connection.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return answer;
  }
  std::istringstream head(pending_.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; a shorter line has no code, and the
  // answer keeps status 0.
  if (line.size() < 12) return answer;
  answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  pending_.erase(0, end + 4);
  // A HEAD answer, or one without Content-Length, is taken to have an empty body.
  const std::size_t length =
      to_head || !answer.headers.contains("content-length") ? 0 : std::stoul(answer.headers["content-length"]);
  while (pending_.size() < length) {
    // If the stream ends before the whole body, the headers already parsed are dropped as well,
    // and the answer has status 0.
    if (!fill()) return HttpAnswer{};
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return answer;
}

bool Connection::closed_by_server() {
  char byte;
  // recv returns 0 only at an orderly close; a byte still waiting is consumed, and a timeout gives
  // false.
  return ::recv(fd_, &byte, 1, 0) == 0;
}

HttpAnswer request(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers) {
  Connection connection(port);
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) bytes += h + "\r\n";
  // Content-Length: 0 always goes out, so the server never waits for a body.
  bytes += "Content-Length: 0\r\n\r\n";
  if (!connection.send(bytes)) return {};
  return connection.receive(method == "HEAD");
}

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

pid_t spawn(const fs::path& dir, const std::vector<std::string>& args, int out, int err,
            const std::vector<std::string>& wrapper = {}) {
  // The wrapper's words come first, so the wrapper is what execvp runs, with velkind's path as its
  // argument.
  std::vector<std::string> storage = wrapper;
  storage.push_back(VELKIND_PATH);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child only redirects, changes directory and execs; it exits 125 when setup fails and 127
  // when exec fails.
  if (pid != 0) return pid;
  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(125);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives 128 plus the signal: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Velkind::Velkind(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> wrapper) {
  // Each receiver of its own state (several may share a store) logs to a file of its own.
  const auto state = std::find(args.begin(), args.end(), "--state");
  // With "--state a.json" the log is ".velkind-a.json.log"; without --state it is ".velkind.log".
  log_path_ = dir / (state == args.end() || state + 1 == args.end() ? ".velkind.log" : ".velkind-" + state[1] + ".log");
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    // Port 0 has the kernel choose a free port, which velkind then prints.
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int err = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = spawn(dir, args, out[1], err, wrapper);
  ::close(out[1]);
  ::close(err);
  // The first line of standard output names the port: "listening on 127.0.0.1:PORT".
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The port follows the last colon of the line.
  const auto colon = line.rfind(':');
  if (!line.starts_with("listening on ") || colon == std::string::npos) {
    // A constructor that throws runs no destructor, so the child is killed and reaped here.
    stop(SIGKILL);
    throw std::runtime_error("velkind did not start: " + line + " " + log());
  }
  port_ = std::stoi(line.substr(colon + 1));
}

Velkind::~Velkind() {
  if (pid_ > 0) stop(SIGTERM);
}

int Velkind::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  if (signal == SIGTERM || signal == SIGINT) {
    // Under ThreadSanitizer a signal now and then reaches the sanitizer's own thread, which never
    // hands it on: after a long wait the signal is sent once more.
    auto ended = [&] {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so wait() can still collect its status.
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended()) ::kill(pid_, signal);
  }
  return wait();
}

int Velkind::wait() {
  if (pid_ <= 0) return -1;
  const int status = wait_status(pid_);
  // Resetting pid_ keeps the destructor and any later stop from signalling a pid the system may
  // reuse.
  pid_ = -1;
  // A sanitizer's report (a build with ThreadSanitizer, say) fails the test that ran it.
  const std::string said = log();
  if (said.find("WARNING: ThreadSanitizer") != std::string::npos || said.find("ERROR: AddressSanitizer") != std::string::npos) {
    ADD_FAILURE() << "velkind reported:\n" << said;
  }
  return status;
}

std::string Velkind::log() const { return read_all(log_path_); }

Finished run_velkind(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path out = dir / ".velkind.out", err = dir / ".velkind.err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = spawn(dir, args, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  Finished finished{wait_status(pid), read_all(out), read_all(err)};
  fs::remove(out);
  fs::remove(err);
  return finished;
}

double metric(int port, const std::string& series) {
  const std::string body = request(port, "GET", "/metrics").body;
  // The leading newline and trailing space match only the whole series name, never a longer one
  // that shares it as a prefix.
  const auto at = body.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(body.substr(at + series.size() + 2));
}

bool after_evaluations(int port, int more) {
  // One more than asked: the evaluation under way as this is called may have begun before.
  const double until = metric(port, "velkin_evaluations_total") + more + 1;
  return eventually([&] { return metric(port, "velkin_evaluations_total") >= until; });
}

bool delivered_all(int port) {
  // The trailing newline keeps a backlog of 10 from matching as 0.
  return eventually([&] { return request(port, "GET", "/metrics").body.find("\nvelkin_outbox_backlog 0\n") != std::string::npos; });
}

}  // namespace velkind::e2e
