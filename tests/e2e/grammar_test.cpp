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
  const std::vector<std::vector<std::string>> cases = {
      {"beat", kSomeId},
      {"beat", kSomeId, "--sequence", "-1"},
      {"beat", kSomeId, "--sequence", "18446744073709551616"},
      {"beat", kSomeId, "--sequence", "0x10"},
      {"beat", "not-a-uuid", "--sequence", "1"},
      {"incident-move", "acknowledged", kSomeId},
      {"component-add", "x", "--depends-on", kSomeId, "--depends-on", kSomeId},
      {"component-add", "x", "--depends-on", "nope"},
      {"component-add", "\xff"},
      {"maintenance", kSomeId, "--minutes", "1.5"},
      {"maintenance", kSomeId, "--minutes", "9223372036854775808"},
      {"--json", "--json", "summary"},
      {"frobnicate"},
      {"summary", "extra"},
      {"--state"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = v(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_NE(v({"beat", "1234-5678", "--sequence", "1"}).err.find("invalid group count: expected 5, found 2"),
            std::string::npos);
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
