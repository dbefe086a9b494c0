// Alerts and silence told to receivers: a local sink on 127.0.0.1 (HTTP and HTTPS, a
// certificate the test makes), a command receiver, retries, restarts after SIGKILL.
#include <cstdlib>

#include "deliverer.hpp"
#include "delivery_fixture.hpp"
#include "receiver_client.hpp"
#include "signing.hpp"

namespace velkind::e2e {
namespace {

TEST_F(DeliveryTest, AnAlertArrivesOnceWithAValidSignature) {
  velkinctl::e2e::write_file(dir_ / "secret", "s3cret\n");
  Sink sink(dir_ / "sink.log");
  receivers(webhook(sink.port(), R"(,"secret_file":"secret")", "hook%20user:p%40ss@"));
  const std::string api = troubled("api");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 1; })) << velkind.log();
  ASSERT_TRUE(after_evaluations(velkind.port()));  // the rule's cooldown holds
  const auto got = received(dir_ / "sink.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(alert_ids(), std::vector<std::string>{velkinctl::e2e::between(got[0].body, "\"alert\":\"", "\"")});
  EXPECT_EQ(got[0].key, velkinctl::e2e::between(got[0].body, "\"thread\":\"", "\"") + "/firing/1");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].signature, "sha256=" + hmac_sha256_hex("s3cret", got[0].body));
  // The timestamped signature: of "T.BODY", T a moment ago.
  const std::string& v2 = got[0].signature_v2;
  ASSERT_TRUE(v2.starts_with("t=") && v2.find(",sha256=") != std::string::npos) << v2;
  const std::string t = v2.substr(2, v2.find(',') - 2);
  EXPECT_EQ(v2, "t=" + t + ",sha256=" + hmac_sha256_hex("s3cret", t + "." + got[0].body));
  const auto age = std::chrono::system_clock::now().time_since_epoch() - std::chrono::seconds(std::stoll(t));
  EXPECT_LT(std::chrono::abs(age), std::chrono::seconds(60));
  EXPECT_EQ(got[0].host, "127.0.0.1:" + std::to_string(sink.port()));  // a port not the scheme's own
  EXPECT_EQ(got[0].authorization, "Basic aG9vayB1c2VyOnBAc3M=");         // "hook user:p@ss"
  EXPECT_NE(got[0].body.find("\"component\":\"" + api + "\""), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find("\"kind\":\"firing\",\"name\":\"api\",\"receiver\":\"sink\""), std::string::npos);
  EXPECT_NE(got[0].body.find("\"version\":1}"), std::string::npos);
  EXPECT_NE(got[0].body.find("\"status\":\"degraded\""), std::string::npos);
  // The state holds what velkinctl alert-eval would have written.
  EXPECT_EQ(velkinctl::e2e::load(state_path()).alerts.size(), 1u);
  const HttpAnswer metrics = request(velkind.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("velkin_deliveries_total{receiver=\"sink\",outcome=\"delivered\"} 1"), std::string::npos);
  EXPECT_NE(metrics.body.find("velkin_outbox_backlog 0"), std::string::npos);
}

TEST_F(DeliveryTest, AFailedDeliveryIsTriedAgain) {
  Sink sink(dir_ / "sink.log", {"--fail", "1"});
  receivers(webhook(sink.port()));
  troubled("api");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 2; })) << velkind.log();
  const auto got = received(dir_ / "sink.log");
  EXPECT_EQ(got[0].answered, 500);
  EXPECT_NE(velkind.log().find("<4>velkind: a delivery attempt failed receiver=sink key=" + got[0].key +
                               " reason=\"HTTP 500\" next_try=1s\n"),
            std::string::npos)
      << velkind.log();
  EXPECT_EQ(got[1].answered, 200);
  EXPECT_EQ(got[0].key, got[1].key);
}

TEST_F(DeliveryTest, HttpsWithACertificateAuthorityFile) {
  ASSERT_EQ(std::system(("cd " + dir_.path().string() +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1 "
                         "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null")
                            .c_str()),
            0);
  Sink sink(dir_ / "sink.log", {"--tls", (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()});
  receivers(R"({"receivers":{"tls":{"webhook":"https://localhost:)" + std::to_string(sink.port()) +
            R"(/","ca_file":"cert.pem"}},"default":["tls"]})");
  troubled("api");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 1; })) << velkind.log();
  EXPECT_EQ(received(dir_ / "sink.log")[0].answered, 200);
}

TEST_F(DeliveryTest, AfterSigkillARestartDeliversExactlyTheMissingOnes) {
  // The first alert is delivered; the sink then goes away, the second fires, and the receiver
  // is killed before it could deliver it.
  const fs::path log = dir_ / "sink.log";
  int port = 0;
  {
    Sink sink(log);
    port = sink.port();
    receivers(webhook(port));
    troubled("first");
    Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
    ASSERT_TRUE(eventually([&] { return received(log).size() == 1; })) << velkind.log();
    // The sink logs a notification before it answers: killed before the outcome was kept, the
    // receiver would rightly send it again.
    ASSERT_TRUE(eventually([&] {
      return velkinctl::e2e::read_file(dir_ / "velkin.json.outbox").find("\"op\":\"done\"") != std::string::npos;
    })) << velkind.log();
    velkind.stop(SIGKILL);
  }
  troubled("second");
  {
    Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
    ASSERT_TRUE(eventually([&] { return alert_ids().size() == 2; })) << velkind.log();
    // A delivery is tried, and fails: nobody listens.
    ASSERT_TRUE(eventually([&] {
      return request(velkind.port(), "GET", "/metrics").body.find("outcome=\"failed\"} ") != std::string::npos;
    })) << velkind.log();
    EXPECT_EQ(velkind.stop(SIGKILL), 128 + SIGKILL);
  }
  Sink sink(log, {"--port", std::to_string(port)});
  Velkind velkind(dir_.path(), {"--evaluate-every", "0", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return received(log).size() == 2; })) << velkind.log();
  ASSERT_TRUE(delivered_all(velkind.port()));
  std::vector<std::string> told;
  for (const auto& r : received(log)) told.push_back(velkinctl::e2e::between(r.body, "\"alert\":\"", "\""));
  std::sort(told.begin(), told.end());
  auto ids = alert_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(told, ids);  // each alert once
}

// A beat that changes a component's status fires, within its own commit, the rules of the
// component and of those that depend on it, long before the next scheduled evaluation; the
// cooldown holds a flapping component to one alert, and the dependents' notices wait on the
// database's.
TEST_F(DeliveryTest, AChangeFiresAtOnceForTheComponentAndItsDependents) {
  log_receiver();
  const std::string db = troubled("orders-db", "operational");
  const std::string api = velkinctl::e2e::between(ctl({"component-add", "orders-api", "--depends-on", db}), "component ",
                                                  " registered");
  ctl({"beat", api, "--status", "operational", "--sequence", "1"});
  ctl({"alert-add", api});
  Velkind velkind(dir_.path(), {"--evaluate-every", "3600", "--receivers", "receivers.json"});
  auto fired = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : velkinctl::e2e::load(state_path()).alerts) {
      out.emplace_back(a.component_id.to_string(), std::string(velkin_contracts::to_text(a.status_seen)));
    }
    return out;
  };
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + db + "?status=major_outage").status, 200);
  // Kept with the beat that caused them: on disk once it is answered.
  EXPECT_EQ(fired(), (std::vector<std::pair<std::string, std::string>>{{db, "major_outage"}, {api, "degraded"}}));
  for (const char* status : {"operational", "major_outage", "operational"}) {
    ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + db + "?status=" + status).status, 200);
  }
  EXPECT_EQ(fired().size(), 2u);  // within the cooldown
  // One notice: the database's, which holds the API's (its outage is the database's).
  ASSERT_TRUE(eventually([&] { return told().size() == 1; })) << velkind.log();
  EXPECT_NE(told()[0].find("\"component\":\"" + db + "\""), std::string::npos) << told()[0];
  EXPECT_NE(told()[0].find("\"holds\":1"), std::string::npos) << told()[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(told().size(), 1u);
}

// A component with two heartbeat sources is overdue when either is: beats go to the first, the
// second never speaks. Every program says so alike, and the silence is not ended by a beat.
TEST_F(DeliveryTest, ASecondSourceThatIsSilentCountsEverywhere) {
  log_receiver();
  const std::string api = troubled("api", "operational");
  auto state = velkinctl::e2e::load(state_path());
  const auto component = *velkin_contracts::ComponentId::from_str(api);
  const auto second = *velkin_contracts::SourceId::from_str("ffffffff-ffff-4fff-bfff-ffffffffffff");  // sorts last
  state.sources[second] = velkin_contracts::HeartbeatSource{second, component, 3600, 600, std::nullopt, 0};
  velkinctl::e2e::write_file(state_path(), velkin_contracts::write_state(state));
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + api).status, 200);  // to the first source
  auto lines = [&] { return told(); };
  ASSERT_TRUE(eventually([&] { return lines().size() == 1; })) << velkind.log();
  EXPECT_NE(lines()[0].find("\"kind\":\"silent\""), std::string::npos) << lines()[0];
  ASSERT_EQ(request(velkind.port(), "POST", "/beat/" + api).status, 200);
  ASSERT_TRUE(after_evaluations(velkind.port()));
  EXPECT_EQ(lines().size(), 1u) << lines().back();  // still silent: no "back", no second "silent"

  EXPECT_EQ(request(velkind.port(), "GET", "/status").body,
            "[{\"component\":\"" + api + "\",\"effective\":\"Unknown\",\"name\":\"api\",\"raw\":\"Unknown\"}]\n");
  const std::string page = request(velkind.port(), "GET", "/").body;
  EXPECT_NE(page.find("Status unknown"), std::string::npos);
  EXPECT_NE(page.find(" <b>overdue</b>"), std::string::npos);
  EXPECT_NE(request(velkind.port(), "GET", "/metrics").body.find("name=\"api\",status=\"Unknown\"} 1\n"), std::string::npos);
  velkinctl::e2e::RunOptions velkin;
  velkin.program = VELKIN_PATH;
  const std::string listed = velkinctl::e2e::run(dir_.path(), {"--json", "ls"}, velkin).out;
  EXPECT_NE(listed.find("\"effective\":\"unknown\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"overdue\":true"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"raw\":\"unknown\""), std::string::npos) << listed;
  const std::string shown = velkinctl::e2e::run(dir_.path(), {"show", "api"}, velkin).out;
  EXPECT_NE(shown.find(", fresh\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("last beat never, sequence 0, overdue\n"), std::string::npos) << shown;
  velkin.program = VELKIN_PAGE_PATH;
  EXPECT_NE(velkinctl::e2e::run(dir_.path(), {}, velkin).out.find(" <b>overdue</b>"), std::string::npos);
  EXPECT_NE(ctl({"status"}).find("  api  Unknown"), std::string::npos);
}

// A command gets nothing of velkind's but its standard streams and default signals, and at its
// timeout goes with every process it started.
TEST_F(DeliveryTest, ACommandRunsApartAndGoesWithItsChildrenAtItsTimeout) {
  receivers(R"({"receivers":{"probe":{"command":["/bin/sh","-c",)"
            R"("[ -e once ] && exit 0; touch once; for f in /proc/$$/fd/*; do readlink $f >> fds.txt; done; )"
            R"(grep -E '^Sig(Blk|Ign)' /proc/self/status > signals.txt; sleep 31.7 & sleep 31.7"],)"
            R"("timeout_seconds":1}},"default":["probe"]})");
  troubled("api");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  // Killed at its timeout, tried again: the second run says it is delivered.
  ASSERT_TRUE(eventually([&] {
    return request(velkind.port(), "GET", "/metrics").body.find("receiver=\"probe\",outcome=\"delivered\"} 1") !=
           std::string::npos;
  })) << velkind.log();
  // Its descriptors are its standard streams (the notification's pipe, the output, velkind's
  // log) and no more: not the listening socket, the lock or the outbox.
  const std::string fds = velkinctl::e2e::read_file(dir_ / "fds.txt");
  EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 3) << fds;
  EXPECT_TRUE(fds.starts_with("pipe:[")) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("velkin.json"), std::string::npos) << fds;
  // What a program it runs starts with: no signal blocked, none of the standard ones ignored
  // (SIGPIPE is, in velkind).
  std::istringstream signals(velkinctl::e2e::read_file(dir_ / "signals.txt"));
  std::string name, mask;
  signals >> name >> mask;
  EXPECT_EQ(name + mask, "SigBlk:0000000000000000");
  signals >> name >> mask;
  EXPECT_EQ(name, "SigIgn:");
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffull, 0u) << mask;
  EXPECT_NE(std::system("pgrep -f 'slee[p] 31.7' >/dev/null"), 0) << "a child of the command outlived its timeout";
}

TEST_F(DeliveryTest, ASlowReceiverDelaysNeitherAnotherNorABeat) {
  velkinctl::e2e::write_file(dir_ / "out.jsonl", "");
  Sink slow(dir_ / "sink.log", {"--sleep", "20"});
  receivers(R"({"receivers":{"slow":{"webhook":"http://127.0.0.1:)" + std::to_string(slow.port()) +
            R"(/","timeout_seconds":3},"log":{"command":["/bin/sh","-c","cat >> out.jsonl"]}},"default":["slow","log"]})");
  const std::string api = troubled("api");
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  ASSERT_TRUE(eventually([&] { return !velkinctl::e2e::read_file(dir_ / "out.jsonl").empty(); }, 5s)) << velkind.log();
  EXPECT_NE(velkinctl::e2e::read_file(dir_ / "out.jsonl").find("\"kind\":\"firing\""), std::string::npos);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(request(velkind.port(), "POST", "/beat/" + api + "?status=degraded").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// SIGTERM lets a delivery under way end and keeps its outcome: a restart does not send it again.
TEST_F(DeliveryTest, SigtermWaitsForADeliveryUnderWay) {
  Sink sink(dir_ / "sink.log", {"--sleep", "1.5"});
  receivers(webhook(sink.port()));
  troubled("api");
  {
    Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
    ASSERT_TRUE(eventually([&] { return received(dir_ / "sink.log").size() == 1; })) << velkind.log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(velkind.stop(SIGTERM), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);  // it waited for the answer
  }
  Velkind again(dir_.path(), {"--evaluate-every", "0", "--receivers", "receivers.json"});
  ASSERT_TRUE(delivered_all(again.port()));
  EXPECT_EQ(received(dir_ / "sink.log").size(), 1u) << again.log();
}

// Silence is told, and recorded as told, only once the commit that found it is saved: a
// commit that cannot be saved leaves it to the next one.
TEST_F(DeliveryTest, SilenceIsToldOnceACommitIsSaved) {
  log_receiver();
  troubled("api", "operational");
  beats_due_every_second();
  // An immutable folder: nothing can be created or renamed in it, so no save succeeds.
  struct Frozen {
    fs::path dir;
    bool on = std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str()) == 0;
    ~Frozen() { unfreeze(); }
    void unfreeze() {
      if (on) on = std::system(("chattr -i '" + dir.string() + "'").c_str()) != 0;
    }
  };
  Velkind velkind(dir_.path(), {"--evaluate-every", "1", "--receivers", "receivers.json"});
  Frozen frozen{dir_.path()};
  if (!frozen.on) GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_TRUE(eventually([&] { return velkind.log().find("a commit failed") != std::string::npos; })) << velkind.log();
  EXPECT_TRUE(told().empty());  // not while its commit cannot be saved
  frozen.unfreeze();
  ASSERT_TRUE(eventually([&] { return told().size() == 1; })) << velkind.log();
  EXPECT_NE(told()[0].find("\"kind\":\"silent\""), std::string::npos) << told()[0];
  ASSERT_TRUE(after_evaluations(velkind.port()));
  EXPECT_EQ(told().size(), 1u);  // and once, though the commit that failed found it too
}

// A receivers file that cannot work stops the start, the fault placed by line and column: what
// the text alone does not tell is looked at here (the file's text itself: RoutesTest).
TEST_F(DeliveryTest, AReceiversFileThatCannotWorkStopsTheStart) {
  const struct {
    std::string file;
    std::string error;  // after "velkind: receivers.json: "
  } cases[] = {
      {"{\n  \"receivers\": {\"a\": {\"webhook\": \"ftp://x\"}}\n}",
       "a webhook's URL is an http:// or https:// URL with a host at line 2 column 42"},
      {R"({"receivers":{"a":{"command":["no-such-program-here"]}}})",
       "no program `no-such-program-here` (a path, or a name found in PATH) at line 1 column 53"},
      {R"({"receivers":{"a":{"webhook":"https://h/","ca_file":"missing.pem"}}})",
       "the CA file missing.pem cannot be read: No such file or directory (os error 2) at line 1 column 65"},
      {R"({"receivers":{"a":{"webhook":"https://h/","secret_file":"missing"}},"default":["a"]})",
       "missing: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    receivers(c.file);
    const Finished r = run_velkind(dir_.path(), {"--listen", "127.0.0.1:0", "--receivers", "receivers.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error.starts_with("missing:") ? "velkind: " + c.error + "\n" : "velkind: receivers.json: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace velkind::e2e
