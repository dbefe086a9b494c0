#include "fixture.hpp"

namespace velkinctl::e2e {
namespace {

using GrammarTest = VelkinctlTest;

constexpr const char* kSomeId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST_F(GrammarTest, NoArgumentsShowsHelpWithStatus2) {
  const RunResult r = v({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Velkin service health"), std::string::npos);
  EXPECT_NE(r.err.find("component-add"), std::string::npos);
}

TEST_F(GrammarTest, HelpAndVersionExitZero) {
  const RunResult version = v({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "velkinctl 0.1.0\n");
  EXPECT_EQ(v({"-V"}).out, "velkinctl 0.1.0\n");
  EXPECT_EQ(v({"-V", "summary"}).out, "velkinctl 0.1.0\n");
  // "help" alone is the program's help, as --help shows it.
  EXPECT_EQ(v({"help"}).out, v({"--help"}).out);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "beat"}, {"beat", "--help"},
        {"maintenance", "-h"}}) {
    const RunResult r = v(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
  }
  const std::string top = v({"--help"}).out;
  EXPECT_NE(top.find("Advance an incident: acknowledged|investigating|mitigating|monitoring|resolved|"
                     "cancelled"),
            std::string::npos);
  const std::string add = v({"help", "component-add"}).out;
  EXPECT_NE(add.find("api|worker|database|queue|connector|..."), std::string::npos);
  EXPECT_NE(add.find("Component this one depends on"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(GrammarTest, UsageErrorsExitWithStatus2BeforeAnyStateIsRead) {
  // A state path that cannot be read: a usage error must come first.
  std::filesystem::create_directory(state_path());
  const struct {
    std::vector<std::string> args;
    std::string message;  // a part of what standard error shows
  } cases[] = {
      {{"beat", kSomeId}, "--sequence is required"},
      {{"beat", kSomeId, "--sequence", "-1"}, "--sequence: invalid digit or out of range for u64: '-1'"},
      {{"beat", kSomeId, "--sequence", "18446744073709551616"}, "out of range for u64: '18446744073709551616'"},
      {{"beat", kSomeId, "--sequence", "0x10"}, "out of range for u64: '0x10'"},
      {{"beat", "not-a-uuid", "--sequence", "1"}, "component: invalid character: found `n` at 1"},
      {{"beat", "1234-5678", "--sequence", "1"}, "invalid group count: expected 5, found 2"},
      {{"incident-move", "acknowledged", kSomeId}, "incident: invalid character: found `k` at 3"},
      {{"component-add", "x", "--depends-on", kSomeId, "--depends-on", kSomeId},
       "--depends-on: At Most 1 required but received 2"},
      {{"component-add", "x", "--depends-on", "nope"}, "--depends-on: invalid character"},
      {{"component-add", "\xff"}, "name: invalid UTF-8 was detected"},
      {{"maintenance", kSomeId, "--minutes", "1.5"}, "--minutes: invalid digit or out of range for i64: '1.5'"},
      {{"maintenance", kSomeId, "--minutes", "9223372036854775808"}, "out of range for i64"},
      {{"--json", "--json", "summary"}, "--json: At Most 1 required but received 2"},
      {{"frobnicate"}, "unknown command 'frobnicate'\nRun with --help"},
      {{"--json", "stauts"}, "unknown command 'stauts' \xE2\x80\x94 did you mean 'status'?"},
      {{"summary", "extra"}, "The following argument was not expected: extra"},
      {{"--state"}, "--state: 1 required STATE missing"},
      // --json takes no value, neither true nor false nor empty.
      {{"--json=false", "summary"}, "--json was given a disallowed flag override"},
      {{"--json=0", "summary"}, "--json was given a disallowed flag override"},
      {{"--json=true", "summary"}, "--json was given a disallowed flag override"},
      {{"summary", "--json="}, "--json was given a disallowed flag override"},
      // The version belongs to the program, not to a subcommand.
      {{"summary", "--version"}, "not expected: -V/--version"},
      {{"beat", kSomeId, "--sequence", "1", "-V"}, "not expected: -V/--version"},
      // "--name=" gives the empty text and swallows nothing after it.
      {{"beat", kSomeId, "--sequence=", "5"}, "--sequence: invalid digit or out of range for u64: ''"},
      {{"maintenance", kSomeId, "--title=", "x"}, "The following argument was not expected: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = v(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(GrammarTest, AnEmptyValueAfterEqualsIsTheEmptyText) {
  const std::string id = add_component("api");
  EXPECT_EQ(v({"maintenance", id, "--title="}).status, 0);
  EXPECT_EQ(state().windows.at(0).title, "");
  // The empty state path names no file: reading it is reading a missing file, writing fails
  // before anything, a lock included, is created.
  const auto before = entries(dir_.path());
  EXPECT_EQ(ok({"--state=", "summary"}), ok({"--state", "missing.json", "summary"}));
  const RunResult r = v({"--state=", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: No such file or directory (os error 2)\n");
  EXPECT_EQ(entries(dir_.path()), before);
}

TEST_F(GrammarTest, ValuesTheGrammarAccepts) {
  const std::string id = add_component("api");
  // Full unsigned range, "=" with a negative number, globals on either side of the subcommand.
  EXPECT_EQ(v({"beat", id, "--sequence=18446744073709551615"}).status, 0);
  EXPECT_EQ(v({"maintenance", id, "--minutes=-30"}).out.substr(0, 19), "maintenance window ");
  EXPECT_EQ(ok({"summary", "--json", "--state", "velkin.json"}),
            ok({"--json", "--state", "velkin.json", "summary"}));
  // Uppercase and braced identifiers are converted like any other layout.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(v({"alert-add", "{" + upper + "}"}).status, 0);
}

}  // namespace
}  // namespace velkinctl::e2e
