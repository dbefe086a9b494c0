#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "process.hpp"
#include "receiver_client.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using velkinctl::e2e::RunResult;
using velkinctl::e2e::ScratchDir;

class VelkindTest : public ::testing::Test {
 protected:
  fs::path state_path() const { return dir_ / "velkin.json"; }
  velkin_contracts::VigilState state() const { return velkinctl::e2e::load(state_path()); }
  RunResult ctl(const std::vector<std::string>& args) { return velkinctl::e2e::run(dir_.path(), args); }
  std::string add_component(const std::string& name) {
    return velkinctl::e2e::between(ctl({"component-add", name}).out, "component ", " registered");
  }
  std::uint64_t last_sequence(const std::string& component) const {
    for (const auto& [id, source] : state().sources) {
      if (source.component_id.to_string() == component) return source.last_sequence;
    }
    return 0;
  }

  ScratchDir dir_;
};

TEST_F(VelkindTest, BeatsAnswerAsVelkinctlDoesOnceOnDisk) {
  const std::string id = add_component("api");
  Velkind velkind(dir_.path());
  // A component that velkinctl registered a moment ago can be beaten at once; no sequence
  // needed: the source's last one + 1.
  HttpAnswer a = request(velkind.port(), "POST", "/beat/" + id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "beat accepted \xE2\x80\x94 " + id + " is operational\n");
  EXPECT_EQ(last_sequence(id), 1u);
  a = request(velkind.port(), "POST", "/beat/" + id + "?status=degraded&sequence=7", {"Accept: application/json"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.body, "{\"component\":\"" + id + "\",\"status\":\"degraded\"}\n");
  EXPECT_EQ(last_sequence(id), 7u);
  // The identifier in any accepted form, percent-encoded or not.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/%7B" + upper + "%7D").status, 200);
  EXPECT_EQ(last_sequence(id), 8u);

  // The same listing as velkinctl --json status, and neither the file nor the document changes.
  const std::string before = velkinctl::e2e::read_file(state_path());
  const HttpAnswer status = request(velkind.port(), "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "[{\"component\":\"" + id + "\",\"effective\":\"Operational\",\"name\":\"api\",\"raw\":\"Operational\"}]\n");
  EXPECT_EQ(velkinctl::e2e::read_file(state_path()), before);
  EXPECT_EQ(request(velkind.port(), "GET", "/healthz").body, "ok\n");
  const HttpAnswer page = request(velkind.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 100);
  EXPECT_NE(page.body.find("All systems operational"), std::string::npos);
  const HttpAnswer metrics = request(velkind.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("velkin_component_status{component=\"" + id + "\",name=\"api\",status=\"Operational\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("velkin_beats_accepted_total 3\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("velkin_commit_batch_size_count 3\n"), std::string::npos);
}

TEST_F(VelkindTest, BadRequestsAreRefusedAndTheNextOneIsServed) {
  const std::string id = add_component("api");
  const std::string stranger = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  Velkind velkind(dir_.path(), {"--idle-timeout", "2"});
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id + "?sequence=5").status, 200);
  const struct {
    std::string raw;  // the whole request
    int status;
    std::string body;  // a part of the body
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "error: malformed request"},
      {"GET / HTTP/9.9\r\n\r\n", 400, "error: malformed request"},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404, "error: not found"},
      {"GET /beat/" + id + " HTTP/1.1\r\nHost: h:1\r\n\r\n", 405,
       "error: a beat is a POST: curl -X POST 'http://h:1/beat/" + id + "?status=operational'"},
      {"POST /status HTTP/1.1\r\n\r\n", 405, "error: method not allowed"},
      {"POST /beat/" + id + " HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n", 431, "too large"},
      {"POST /beat/" + id + " HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413, "too large"},
      {"POST /beat/%ff%fe HTTP/1.1\r\n\r\n", 400, "not UTF-8"},
      {"POST /beat/%zz HTTP/1.1\r\n\r\n", 400, "percent-encoding"},
      {"POST /beat/ HTTP/1.1\r\n\r\n", 400, "error: the path names no component"},
      {"POST /beat/" + id + "?sequence=-1 HTTP/1.1\r\n\r\n", 400, "invalid digit or out of range for u64: '-1'"},
      {"POST /beat/" + id + "?status=Broken HTTP/1.1\r\n\r\n", 400, "error: unknown status 'Broken'\n"},
      {"POST /beat/" + stranger + "?status=nonsense HTTP/1.1\r\n\r\n", 404, "error: no heartbeat source for that component\n"},
      {"POST /beat/" + id + "?sequence=0 HTTP/1.1\r\n\r\n", 409, "error: stale heartbeat: sequence 0 <= last seen "},
      // Part of a request, then silence: 408 once the idle timeout has passed.
      {"POST /beat/" + id + " HTTP/1.1\r\nHost: x", 408, "error: request not complete in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    Connection connection(velkind.port());
    ASSERT_TRUE(connection.send(c.raw));
    const HttpAnswer a = connection.receive();
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    EXPECT_TRUE(a.body.starts_with("error: ") && a.body.ends_with("\n") && a.body.find('\n') == a.body.size() - 1)
        << a.body;
    if (c.status == 405) {
      EXPECT_FALSE(a.header("allow").empty());
    }
    EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);  // still served
  }
  EXPECT_EQ(last_sequence(id), 5u + std::size(cases));
}

// A component is beaten by its identifier or by its name, and a status in any spelling people
// use; a name several components have, or none, is refused saying so. A token limited to names
// is asked about the name given before it is looked up.
TEST_F(VelkindTest, ComponentsAreBeatenByIdentifierOrName) {
  const std::string db = add_component("orders-db");
  const std::string spaced = add_component("a b");
  const std::string twin = add_component("twin");
  const std::string other_twin = add_component("twin");
  const std::string hexish = add_component("5bb8677c");
  const auto [first_twin, second_twin] = std::minmax(twin, other_twin);
  velkinctl::e2e::write_file(dir_ / "tokens", "open-token-0123456789 beat read\norders-token-0123456789 beat:orders-*\n");
  fs::permissions(dir_ / "tokens", fs::perms::owner_read | fs::perms::owner_write);
  Velkind velkind(dir_.path(), {"--tokens-file", "tokens"});
  const struct {
    const char* token;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"open", "/beat/" + db, 200, "beat accepted \xE2\x80\x94 " + db + " is operational\n"},
      {"open", "/beat/orders-db?status=Degraded", 200, "beat accepted \xE2\x80\x94 " + db + " is degraded\n"},
      {"open", "/beat/orders-db?status=Major%20outage", 200, "beat accepted \xE2\x80\x94 " + db + " is major_outage\n"},
      {"open", "/beat/a%20b", 200, "beat accepted \xE2\x80\x94 " + spaced + " is operational\n"},
      {"open", "/beat/5bb8677c", 200, "beat accepted \xE2\x80\x94 " + hexish + " is operational\n"},
      {"open", "/beat/twin", 409,
       "error: 'twin' names 2 components: " + first_twin + ", " + second_twin + "; beat one by its identifier\n"},
      {"open", "/beat/" + twin, 200, "beat accepted \xE2\x80\x94 " + twin + " is operational\n"},
      {"open", "/beat/orders", 404, "error: no component named 'orders'\n"},
      {"open", "/beat/" + db.substr(0, 8), 404,
       "error: no component named '" + db.substr(0, 8) +
           "' (an identifier is given whole: 36 characters, like 67e55044-10b1-426f-9247-bb680e5fe0c8)\n"},
      {"orders", "/beat/orders-db", 200, "beat accepted \xE2\x80\x94 " + db + " is operational\n"},
      {"orders", "/beat/orders-x", 404, "error: no component named 'orders-x'\n"},
      {"orders", "/beat/twin", 403, "error: the token may not beat this component\n"},
      {"orders", "/beat/" + twin, 403, "error: the token may not beat this component\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.target);
    const HttpAnswer a =
        request(velkind.port(), "POST", c.target, {"Authorization: Bearer " + std::string(c.token) + "-token-0123456789"});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(last_sequence(db), 4u);
  EXPECT_NE(request(velkind.port(), "GET", "/metrics", {"Authorization: Bearer open-token-0123456789"})
                .body.find("velkin_beats_refused_total{reason=\"ambiguous\"} 1\n"),
            std::string::npos);
}

TEST_F(VelkindTest, ATokenGuardsEveryPathButHealthz) {
  const std::string id = add_component("api");
  velkinctl::e2e::write_file(dir_ / "token", "  s3cret-token\n");
  Velkind velkind(dir_.path(), {"--token-file", "token"});
  for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
           {}, {"Authorization: Bearer wrong"}, {"Authorization: Bearer s3cret-token-and-more"}, {"Authorization: s3cret-token"}}) {
    const HttpAnswer a = request(velkind.port(), "POST", "/beat/" + id, headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.header("www-authenticate"), "Bearer");
    EXPECT_EQ(request(velkind.port(), "GET", "/status", headers).status, 401);
    EXPECT_EQ(request(velkind.port(), "GET", "/", headers).status, 401);
  }
  EXPECT_EQ(request(velkind.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id, {"Authorization: Bearer s3cret-token"}).status, 200);
  EXPECT_EQ(request(velkind.port(), "GET", "/metrics", {"Authorization: Bearer s3cret-token"}).status, 200);
}

TEST_F(VelkindTest, StartRefusals) {
  // Another address than loopback without a token: refused before listening.
  const Finished open = run_velkind(dir_.path(), {"--listen", "0.0.0.0:0"});
  EXPECT_EQ(open.status, 2);
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(open.err, "velkind: refusing to listen on 0.0.0.0:0: only a loopback address may go without a token "
                      "(--token-file or --tokens-file)\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--listen", "localhost"}).status, 2);
  // A state file that cannot be read ends the program with the reader's message.
  velkinctl::e2e::write_file(state_path(), "{\"components\":{}}");
  const Finished unreadable = run_velkind(dir_.path(), {"--listen", "127.0.0.1:0"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "velkind: velkin.json: missing field `sources` at line 1 column 17\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--version"}).out, "velkind 0.1.0\n");
  const Finished help = run_velkind(dir_.path(), {"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--lock-timeout DURATION"), std::string::npos) << help.out;
  const Finished mistyped = run_velkind(dir_.path(), {"hepl"});
  EXPECT_EQ(mistyped.status, 2);
  EXPECT_EQ(mistyped.err, "unknown command 'hepl' \xE2\x80\x94 did you mean 'help'?\nRun with --help for more information.\n");
  // Durations in s, m, h or d.
  const Finished duration = run_velkind(dir_.path(), {"--evaluate-every", "5x"});
  EXPECT_EQ(duration.status, 2);
  EXPECT_NE(duration.err.find("--evaluate-every: not a duration: '5x'"), std::string::npos) << duration.err;
}

TEST_F(VelkindTest, AFileLeftUnreadableFailsCommitsUntilItIsMended) {
  const std::string id = add_component("api");
  Velkind velkind(dir_.path());
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  const std::string good = velkinctl::e2e::read_file(state_path());
  velkinctl::e2e::write_file(state_path(), "{");
  const HttpAnswer a = request(velkind.port(), "POST", "/beat/" + id);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "error: EOF while parsing an object at line 1 column 1\n");
  // Alive, not ready; the metrics of the last document read, saying the file cannot be read.
  EXPECT_EQ(request(velkind.port(), "GET", "/healthz").status, 200);
  const HttpAnswer ready = request(velkind.port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "error: the state file cannot be read\n");
  const HttpAnswer metrics = request(velkind.port(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("velkin_state_readable 0\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("velkin_component_status{component=\"" + id + "\""), std::string::npos);
  EXPECT_EQ(request(velkind.port(), "GET", "/status").status, 500);
  EXPECT_EQ(velkinctl::e2e::read_file(state_path()), "{");  // nothing overwritten
  velkinctl::e2e::write_file(state_path(), good);
  // Ready again as soon as the file is mended and a commit succeeds.
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + id).status, 200);
  EXPECT_EQ(request(velkind.port(), "GET", "/readyz").status, 200);
  EXPECT_EQ(last_sequence(id), 2u);
  EXPECT_NE(velkind.log().find("<3>velkind: a commit failed beats=1 reason=\"EOF while parsing"), std::string::npos)
      << velkind.log();
}

TEST_F(VelkindTest, VelkinctlRunsInterleaveWithAStreamOfBeats) {
  const std::string streamed = add_component("streamed");
  const std::string other = add_component("other");
  Velkind velkind(dir_.path());
  constexpr int kBeats = 300;
  std::thread stream([&] {
    Connection connection(velkind.port());
    for (int i = 1; i <= kBeats; ++i) {
      ASSERT_TRUE(connection.send("POST /beat/" + streamed + "?sequence=" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(connection.receive().status, 200) << i;
    }
  });
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(ctl({"beat", other, "--sequence", std::to_string(i)}).status, 0);
    EXPECT_EQ(ctl({"component-add", "extra"}).status, 0);
  }
  stream.join();
  EXPECT_EQ(last_sequence(streamed), static_cast<std::uint64_t>(kBeats));
  EXPECT_EQ(last_sequence(other), 30u);
  EXPECT_EQ(state().components.size(), 32u);
}

TEST_F(VelkindTest, ASilentConnectionIsClosedAndOthersAreServed) {
  const std::string id = add_component("api");
  Velkind velkind(dir_.path(), {"--idle-timeout", "1"});
  Connection silent(velkind.port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // A kept-alive connection serves several requests, then closes when idle too.
  Connection kept(velkind.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send("POST /beat/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(kept.receive().status, 200);
  }
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_EQ(request(velkind.port(), "GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace velkind::e2e
