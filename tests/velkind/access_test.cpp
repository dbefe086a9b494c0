// Who may do what: tokens with scopes, a public page, short tokens refused where others can
// reach the receiver, tokens files as HTTP and people write them, and HTTPS with a certificate
// read again on SIGHUP.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process.hpp"
#include "receiver_client.hpp"

namespace velkind::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkinctl::e2e::ScratchDir;

class AccessTest : public ::testing::Test {
 protected:
  std::string add_component(const std::string& name) {
    return velkinctl::e2e::between(velkinctl::e2e::run(dir_.path(), {"component-add", name}).out, "component ",
                                   " registered");
  }
  // A file of tokens, readable by its owner only, as it should be.
  void tokens(const std::string& name, const std::string& content) {
    velkinctl::e2e::write_file(dir_ / name, content);
    fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A shell command in the test's folder: its exit status.
  int sh(const std::string& command) const {
    return std::system(("cd '" + dir_.path().string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }

  ScratchDir dir_;
};

TEST_F(AccessTest, EachTokenDoesWhatItsScopesSay) {
  const std::string db = add_component("db-main");
  const std::string api = add_component("api");
  tokens("tokens", R"(# token                 scopes
beat-token-0123456789     beat
db-token-0123456789       beat:db-* read
any-token-0123456789      beat-any

read-token-0123456789     read
page-token-0123456789     page
)");
  Velkind velkind(dir_.path(), {"--tokens-file", "tokens"});
  const struct {
    const char* token;  // "" for none
    const char* method;
    std::string target;
    int status;
  } cases[] = {
      {"beat-token-0123456789", "POST", "/beat/" + api, 200},
      {"beat-token-0123456789", "POST", "/beat/" + db, 200},
      {"beat-token-0123456789", "POST", "/beat/" + api + "?status=major_outage", 200},
      // What no rule fires on takes beat-any: a sender's token cannot switch alerting off.
      {"beat-token-0123456789", "POST", "/beat/" + api + "?status=maintenance", 403},
      {"db-token-0123456789", "POST", "/beat/" + db + "?status=disabled", 403},
      {"any-token-0123456789", "POST", "/beat/" + api + "?status=unknown", 200},
      {"beat-token-0123456789", "GET", "/status", 403},
      {"beat-token-0123456789", "GET", "/", 403},
      {"db-token-0123456789", "POST", "/beat/" + db, 200},
      {"db-token-0123456789", "POST", "/beat/" + api, 403},  // its name does not match db-*
      {"db-token-0123456789", "GET", "/metrics", 200},
      {"read-token-0123456789", "GET", "/status", 200},
      {"read-token-0123456789", "GET", "/metrics", 200},
      {"read-token-0123456789", "POST", "/beat/" + api, 403},
      {"read-token-0123456789", "GET", "/", 403},
      {"page-token-0123456789", "GET", "/", 200},
      {"page-token-0123456789", "GET", "/status", 403},
      {"wrong-token-0123456789", "GET", "/status", 401},
      {"", "POST", "/beat/" + api, 401},
      {"", "GET", "/readyz", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.method + " " + c.target);
    std::vector<std::string> headers;
    if (*c.token != '\0') headers.push_back(std::string("Authorization: Bearer ") + c.token);
    const HttpAnswer a = request(velkind.port(), c.method, c.target, headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_TRUE(a.body == "error: the token's scopes do not cover this request\n" ||
                  a.body == "error: the token may not beat this component\n" ||
                  a.body.ends_with(" takes the beat-any scope\n"))
          << a.body;
    }
  }
}

TEST_F(AccessTest, APublicPageKeepsTheRestGuarded) {
  const std::string api = add_component("api");
  velkinctl::e2e::write_file(dir_ / "token", "every-scope-token-0123456789\n");
  Velkind velkind(dir_.path(), {"--token-file", "token", "--public-page", "--page-refresh", "1m"});
  const HttpAnswer page = request(velkind.port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"60\">"), std::string::npos);  // as asked
  EXPECT_EQ(request(velkind.port(), "GET", "/status").status, 401);
  EXPECT_EQ(request(velkind.port(), "GET", "/metrics").status, 401);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + api).status, 401);
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + api, {"Authorization: Bearer every-scope-token-0123456789"}).status,
            200);
}

TEST_F(AccessTest, AShortTokenGuardsOnlyALoopbackAddress) {
  tokens("token", "short\n");
  const Finished exposed = run_velkind(dir_.path(), {"--listen", "0.0.0.0:0", "--token-file", "token"});
  EXPECT_EQ(exposed.status, 2);
  EXPECT_EQ(exposed.err,
            "velkind: refusing to listen on 0.0.0.0:0: a token shorter than 16 bytes guards only a loopback address\n");
  tokens("tokens", "long-enough-token-0123 read\nshort beat\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--listen", "0.0.0.0:0", "--tokens-file", "tokens"}).status, 2);
  Velkind loopback(dir_.path(), {"--token-file", "token"});  // on loopback a short token will do
  EXPECT_EQ(request(loopback.port(), "GET", "/status", {"Authorization: Bearer short"}).status, 200);
}

// A tokens file as people write them: a token on two lines refused with its line, one readable by
// every user said, the scheme's name in any case as HTTP has it.
TEST_F(AccessTest, TokensFilesAreTakenAsWrittenAndRefusedWhereAmbiguous) {
  const struct {
    std::string content;
    std::string error;  // after "velkind: "
  } refused[] = {
      {"a-token-0123456789 write\n", "bad-tokens:1: unknown scope 'write' (beat, beat:GLOB, beat-any, read, page)"},
      {"a-token-0123456789 beat\n# the same again\na-token-0123456789 read\n",
       "bad-tokens:3: the token of line 1 again: each token once, with all its scopes"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.content);
    tokens("bad-tokens", r.content);
    const Finished bad = run_velkind(dir_.path(), {"--tokens-file", "bad-tokens"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "velkind: " + r.error + "\n");
  }
  tokens("token", "the-token-file-0123456789\n");
  tokens("bad-tokens", "the-token-file-0123456789 read\n");
  EXPECT_EQ(run_velkind(dir_.path(), {"--token-file", "token", "--tokens-file", "bad-tokens"}).err,
            "velkind: bad-tokens:1: the token of the token file again: each token once\n");

  velkinctl::e2e::write_file(dir_ / "open-tokens", "an-open-token-0123456789 read\n");
  fs::permissions(dir_ / "open-tokens", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  Velkind velkind(dir_.path(), {"--tokens-file", "open-tokens"});
  EXPECT_NE(velkind.log().find("<4>velkind: open-tokens may be read by every user of this machine: chmod o-r open-tokens\n"),
            std::string::npos)
      << velkind.log();
  for (const char* scheme : {"Bearer", "bearer", "BEARER"}) {
    EXPECT_EQ(request(velkind.port(), "GET", "/status", {std::string("Authorization: ") + scheme + " an-open-token-0123456789"})
                  .status,
              200)
        << scheme;
  }
}

TEST_F(AccessTest, APortInUseIsSaidPlainly) {
  Velkind first(dir_.path());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  ScratchDir other;
  const Finished second = run_velkind(other.path(), {"--listen", taken});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "velkind: " + taken + " is in use (os error 98)\n");
}

// HTTPS with a certificate the test makes, checked by curl against its own authority; a new
// certificate is served after SIGHUP.
TEST_F(AccessTest, HttpsWithACertificateReadAgainOnSighup) {
  auto make_certificate = [&](const std::string& name) {
    return sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + name +
              ".key -out " + name + ".pem -addext subjectAltName=IP:127.0.0.1");
  };
  ASSERT_EQ(make_certificate("first"), 0);
  ASSERT_EQ(make_certificate("second"), 0);
  fs::copy_file(dir_ / "first.pem", dir_ / "cert.pem");
  fs::copy_file(dir_ / "first.key", dir_ / "key.pem");
  Velkind velkind(dir_.path(), {"--tls-cert", "cert.pem", "--tls-key", "key.pem"});
  const std::string url = "https://127.0.0.1:" + std::to_string(velkind.port()) + "/healthz";
  auto curl = [&](const std::string& options) { return sh("curl -fsS --max-time 5 " + options + " " + url); };
  EXPECT_EQ(curl("--cacert first.pem"), 0);
  EXPECT_NE(curl("--cacert second.pem"), 0);  // not the certificate served
  EXPECT_NE(curl("--cacert first.pem --tlsv1.1 --tls-max 1.1"), 0);  // TLS 1.2 and later only
  EXPECT_NE(sh("curl -fsS --max-time 5 http://127.0.0.1:" + std::to_string(velkind.port()) + "/healthz"), 0);

  fs::copy_file(dir_ / "second.pem", dir_ / "cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(dir_ / "second.key", dir_ / "key.pem", fs::copy_options::overwrite_existing);
  ::kill(velkind.pid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return velkind.log().find("reloaded the certificate") != std::string::npos; }))
      << velkind.log();
  EXPECT_EQ(curl("--cacert second.pem"), 0);
  EXPECT_NE(curl("--cacert first.pem"), 0);
  EXPECT_EQ(velkind.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace velkind::e2e
