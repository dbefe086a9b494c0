// velkind as the tests see it: a real process on a loopback port, and a small HTTP client.
// Every request goes to 127.0.0.1 with a timeout, so no test can hang on the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkind::e2e {

struct HttpAnswer {
  int status = 0;  // 0: no answer (the connection closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One connection to 127.0.0.1:port, from the loopback address `from`.
class Connection {
 public:
  explicit Connection(int port, int timeout_ms = 10000, const std::string& from = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool send(const std::string& bytes);
  // The next answer on this connection (to a HEAD: no body follows its header).
  [[nodiscard]] HttpAnswer receive(bool head = false);
  // Whether the server closed the connection (reads the end of the stream).
  [[nodiscard]] bool closed_by_server();

 private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a new connection: "METHOD TARGET" with optional headers.
HttpAnswer request(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {});

// velkind started in `dir` (through `wrapper`, a program that runs it in its own place, such as
// prlimit), stopped (SIGTERM) at the end of the scope.
class Velkind {
 public:
  Velkind(const std::filesystem::path& dir, std::vector<std::string> args = {}, std::vector<std::string> wrapper = {});
  ~Velkind();
  Velkind(const Velkind&) = delete;
  Velkind& operator=(const Velkind&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Sends `signal` and waits: the exit status, or 128 + the signal.
  int stop(int signal);
  // Waits for the program to end by itself (after a signal sent elsewhere).
  int wait();
  // What it wrote on standard error so far (after stop: all of it).
  [[nodiscard]] std::string log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_path_;
};

// Runs velkind to its end (for runs that must not start): exit status and standard error.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run_velkind(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A series of velkind's /metrics, as a number (0 when it has none).
double metric(int port, const std::string& series);
// Waits until velkind has run `more` scheduled evaluations after this call (and what they told
// is handed to the deliverer); whether it has, within 15 s.
bool after_evaluations(int port, int more = 2);
// Waits until nothing handed to the deliverer is pending any more: delivered or given up.
bool delivered_all(int port);

// Waits (at most `limit`) until `done` holds; whether it did.
template <class Done>
inline bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

}  // namespace velkind::e2e
