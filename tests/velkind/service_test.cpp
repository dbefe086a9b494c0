// velkind as a service: one receiver per state, readiness and the state's lock, reload on
// SIGHUP, and a log an operator can read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "log.hpp"
#include "process.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkinctl::e2e::ScratchDir;

class ServiceTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_ / "velkin.json"; }
  std::string add_component(const std::string& name) {
    return velkinctl::e2e::between(velkinctl::e2e::run(dir_.path(), {"component-add", name}).out, "component ",
                                   " registered");
  }
  // The number of lines of the log that hold `text`.
  static std::size_t lines_with(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  template <class Done>
  static bool eventually(Done done) {
    for (auto waited = 0ms; waited < 10s; waited += 20ms) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  ScratchDir dir_;
};

TEST_F(ServiceTest, OneReceiverPerStateFile) {
  const std::string id = add_component("api");
  Velkind first(dir_.path());
  const Finished second = run_velkind(dir_.path(), {"--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "velkind: another velkind (pid " + std::to_string(first.pid()) + ") is receiving for " +
                            "velkin.json; only one may\n");
  EXPECT_EQ(request(first.port(), "POST", "/beat/" + id).status, 200);  // the first one is untouched
  EXPECT_EQ(first.stop(SIGTERM), 0);
  Velkind next(dir_.path());  // the lock went with the process
  EXPECT_EQ(request(next.port(), "POST", "/beat/" + id).status, 200);
}

TEST_F(ServiceTest, AStateDirectoryThatCannotBeWrittenStopsTheStart) {
  const Finished missing = run_velkind(dir_.path(), {"--listen", "127.0.0.1:0", "--state", "gone/velkin.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "velkind: the state's directory gone cannot be written: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// Another program holds the state's lock: beats wait at most the lock timeout and are answered
// 503, readiness says why, and reads never wait for the lock.
TEST_F(ServiceTest, ALockHeldElsewhereIsAnswered503AndReadsGoOn) {
  const std::string id = add_component("api");
  Velkind velkind(dir_.path(), {"--lock-timeout", "1"});
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  const int lock = ::open((dir_ / "velkin.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto waiting = std::async(std::launch::async, [&] {
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer a = request(velkind.port(), "POST", "/beat/" + id);
    return std::pair(a, std::chrono::steady_clock::now() - started);
  });
  // The beat's commit has begun (its batch counted), and waits for the lock.
  ASSERT_TRUE(eventually([&] { return metric(velkind.port(), "velkin_commit_batch_size_count") == 2; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request(velkind.port(), "GET", "/status").status, 200);
  EXPECT_EQ(request(velkind.port(), "GET", "/metrics").status, 200);
  EXPECT_EQ(request(velkind.port(), "GET", "/").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);  // not behind the commit's wait
  const auto [answer, took] = waiting.get();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("retry-after"), "1");
  EXPECT_EQ(answer.body, "error: another program holds the state file's lock; try again\n");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  const HttpAnswer ready = request(velkind.port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "error: another program has held the state's lock for longer than the lock timeout\n");
  EXPECT_EQ(request(velkind.port(), "GET", "/healthz").status, 200);
  const std::string metrics = request(velkind.port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("velkin_beats_refused_total{reason=\"lock_timeout\"} 1\n"), std::string::npos);
  EXPECT_EQ(metrics.find("velkin_lock_wait_seconds_total 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("velkin_last_commit_age_seconds "), std::string::npos);
  ::close(lock);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  EXPECT_EQ(request(velkind.port(), "GET", "/readyz").status, 200);
  EXPECT_EQ(lines_with(velkind.log(), "<4>velkind: the state's lock was not had in time beats=1"), 1u) << velkind.log();
}

TEST_F(ServiceTest, ProbesAnswerHeadAndNeedNoToken) {
  velkinctl::e2e::write_file(dir_ / "token", "a-token-of-sixteen-bytes\n");
  Velkind velkind(dir_.path(), {"--token-file", "token"});
  for (const char* path : {"/healthz", "/readyz"}) {
    SCOPED_TRACE(path);
    const HttpAnswer get = request(velkind.port(), "GET", path);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "ok\n");
    const HttpAnswer head = request(velkind.port(), "HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    const HttpAnswer post = request(velkind.port(), "POST", path);
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET, HEAD");
  }
}

TEST_F(ServiceTest, SighupReadsTheTokenAndReceiversAgainKeepingWhatCannotBeUsed) {
  const std::string id = add_component("api");
  velkinctl::e2e::write_file(dir_ / "token", "first-token-0123456789\n");
  const std::string receivers = R"({"receivers":{"log":{"command":["/bin/true"]}},"default":["log"]})";
  velkinctl::e2e::write_file(dir_ / "receivers.json", receivers);
  Velkind velkind(dir_.path(), {"--token-file", "token", "--receivers", "receivers.json"});
  auto beat = [&](const std::string& token) {
    return request(velkind.port(), "POST", "/beat/" + id, {"Authorization: Bearer " + token}).status;
  };
  ASSERT_EQ(beat("first-token-0123456789"), 200);

  velkinctl::e2e::write_file(dir_ / "token", "second-token-0123456789\n");
  velkinctl::e2e::write_file(dir_ / "receivers.json", "{\"receivers\":");
  ::kill(velkind.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return beat("second-token-0123456789") == 200; })) << velkind.log();
  EXPECT_EQ(beat("first-token-0123456789"), 401);
  ASSERT_TRUE(eventually([&] { return velkind.log().find("kept the receivers in force") != std::string::npos; }));
  EXPECT_NE(velkind.log().find("<6>velkind: reloaded the tokens: changed\n"), std::string::npos);
  EXPECT_NE(velkind.log().find("<3>velkind: kept the receivers in force: the receivers file cannot be used "
                               "file=receivers.json reason=\"receivers.json: EOF while parsing"),
            std::string::npos)
      << velkind.log();

  velkinctl::e2e::write_file(dir_ / "token", "");
  velkinctl::e2e::write_file(dir_ / "receivers.json",
                             R"({"receivers":{"log":{"command":["/bin/false"]},"chat":{"command":["/bin/true"]}},"default":["chat"]})");
  ::kill(velkind.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return velkind.log().find("reloaded the receivers file") != std::string::npos; }));
  EXPECT_NE(velkind.log().find("<6>velkind: reloaded the receivers file file=receivers.json added=chat removed=\"\" "
                               "changed=log routes=changed"),
            std::string::npos)
      << velkind.log();
  EXPECT_NE(velkind.log().find("<3>velkind: kept the tokens in force: the token files cannot be used "
                               "reason=\"the token file token holds no token\""),
            std::string::npos)
      << velkind.log();
  EXPECT_EQ(beat("second-token-0123456789"), 200);  // an empty token file is not used
  EXPECT_EQ(velkind.stop(SIGTERM), 0);
}

// Refusals are logged a kind at a time with the client's address, at most once per interval.
TEST_F(ServiceTest, RepeatedRefusalsAreLoggedOncePerInterval) {
  const std::string id = add_component("api");
  velkinctl::e2e::write_file(dir_ / "token", "a-token-of-sixteen-bytes\n");
  Velkind velkind(dir_.path(), {"--token-file", "token"});
  for (int i = 0; i < 30; ++i) ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 401);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/", {"Authorization: Bearer a-token-of-sixteen-bytes"}).status, 400);
  Connection other(velkind.port(), 10000, "127.0.0.3");  // another client is not held back by the first
  ASSERT_TRUE(other.send("POST /beat/" + id + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(other.receive().status, 401);
  const std::string log = velkind.log();
  EXPECT_EQ(lines_with(log, "<4>velkind: refused a request status=401 reason=\"missing or wrong token\" client=127.0.0.1\n"),
            1u)
      << log;
  EXPECT_EQ(lines_with(log, "<4>velkind: refused a request status=400 reason=\"malformed component\" client=127.0.0.1\n"),
            1u)
      << log;
  EXPECT_EQ(lines_with(log, "reason=\"missing or wrong token\" client=127.0.0.3\n"), 1u) << log;
  EXPECT_NE(log.find("<6>velkind: started listen=127.0.0.1:"), std::string::npos) << log;
}

// Behind a trusted proxy, the client is the one the proxy names; another peer cannot name one.
TEST_F(ServiceTest, ARefusalBehindATrustedProxyNamesTheProxysClient) {
  velkinctl::e2e::write_file(dir_ / "token", "a-token-of-sixteen-bytes\n");
  Velkind velkind(dir_.path(), {"--token-file", "token", "--trusted-proxy", "127.0.0.1"});
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/nope", {"X-Forwarded-For: 198.51.100.7, 127.0.0.1"}).status, 401);
  Connection untrusted(velkind.port(), 10000, "127.0.0.4");
  ASSERT_TRUE(untrusted.send("POST /beat/nope HTTP/1.1\r\nX-Forwarded-For: 198.51.100.8\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(untrusted.receive().status, 401);
  const std::string log = velkind.log();
  EXPECT_NE(log.find("reason=\"missing or wrong token\" client=198.51.100.7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=\"missing or wrong token\" client=127.0.0.4\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("198.51.100.8"), std::string::npos) << log;
}

TEST(LogLimiterTest, OnceAnIntervalForEachKindWithTheCountHeldBack) {
  LogLimiter limiter(10s);
  const auto t = LogLimiter::Clock::time_point{} + 1h;
  EXPECT_EQ(limiter.admit("a", t), 0u);
  EXPECT_EQ(limiter.admit("b", t + 1s), 0u);  // another kind is not held back
  EXPECT_EQ(limiter.admit("a", t + 1s), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t + 9s), std::nullopt);
  EXPECT_EQ(limiter.admit("a", t + 10s), 2u);
  EXPECT_EQ(limiter.admit("a", t + 30s), 0u);
  // Bounded: past its kinds, the one quiet longest is forgotten, and logged again when seen.
  LogLimiter small(10s, 2);
  EXPECT_EQ(small.admit("a", t), 0u);
  EXPECT_EQ(small.admit("b", t + 1s), 0u);
  EXPECT_EQ(small.admit("b", t + 2s), std::nullopt);
  EXPECT_EQ(small.admit("c", t + 3s), 0u);  // "a" forgotten
  EXPECT_EQ(small.admit("b", t + 4s), std::nullopt);
  EXPECT_EQ(small.admit("a", t + 5s), 0u);
}

}  // namespace
}  // namespace velkind::e2e
