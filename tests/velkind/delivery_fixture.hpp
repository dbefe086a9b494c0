// What the tests of delivery share: the webhook sink on 127.0.0.1, what it received, and a
// fleet with alert rules beside a receivers file.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkinctl::e2e::ScratchDir;

// The webhook sink (tests/velkind/sink.py), stopped at the end of the scope.
class Sink {
 public:
  Sink(const fs::path& log, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"python3", SINK_PATH, log.string()});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("port ")) throw std::runtime_error("the sink did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~Sink() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Received {
  int answered = 0;
  std::string key, signature, content_type, signature_v2, host, authorization, body;
};

inline std::vector<Received> received(const fs::path& log) {
  std::vector<Received> all;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    fields.resize(8);  // the empty headers at the end of a line
    if (!fields[0].empty()) {
      all.push_back({std::stoi(fields[0]), fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
    }
  }
  return all;
}

class DeliveryTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_ / "velkin.json"; }
  std::string ctl(const std::vector<std::string>& args) { return velkinctl::e2e::run(dir_.path(), args).out; }
  // A component reporting `status`, with an alert rule.
  std::string troubled(const std::string& name, const std::string& status = "degraded") {
    const std::string id = velkinctl::e2e::between(ctl({"component-add", name}), "component ", " registered");
    ctl({"beat", id, "--status", status, "--sequence", "1"});
    ctl({"alert-add", id});
    return id;
  }
  // Every source expects a beat each second, with no grace: silent a second after its last.
  void beats_due_every_second() {
    auto state = velkinctl::e2e::load(state_path());
    for (auto& [id, source] : state.sources) {
      source.expected_interval_seconds = 1;
      source.grace_period_seconds = 0;
    }
    velkinctl::e2e::write_file(state_path(), velkin_contracts::write_state(state));
  }
  void receivers(const std::string& json) { velkinctl::e2e::write_file(dir_ / "receivers.json", json); }
  std::vector<std::string> alert_ids() {
    std::vector<std::string> ids;
    for (const auto& a : velkinctl::e2e::load(state_path()).alerts) ids.push_back(a.alert_id.to_string());
    return ids;
  }
  // A command receiver that appends each notification to out.jsonl, a line each; told() reads them.
  // `more`: further members of the receivers file (",\"resolve_after\":\"0s\"", say).
  void log_receiver(const std::string& more = "") {
    velkinctl::e2e::write_file(dir_ / "out.jsonl", "");
    receivers(R"({"receivers":{"log":{"command":["/bin/sh","-c","cat >> out.jsonl; echo >> out.jsonl"]}},"default":["log"])" +
              more + "}");
  }
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "out.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string webhook(int port, const std::string& extra = "", const std::string& user_info = "") {
    return R"({"receivers":{"sink":{"webhook":"http://)" + user_info + "127.0.0.1:" + std::to_string(port) +
           R"(/hook")" + extra + R"(}},"default":["sink"]})";
  }

  ScratchDir dir_;
};

}  // namespace velkind::e2e
