/*
 * Tests nearest on one- and two-letter slips against unrelated words. It also tests where
 * unknown_command looks for the command word among options, option values and flags.
 */
#include "velkin_command_line/suggest.hpp"

#include <gtest/gtest.h>

namespace velkin_command_line {
namespace {

TEST(SuggestTest, ASlipOfALetterOrTwoFindsTheCommand) {
  const std::vector<std::string> commands = {"status", "summary", "beat", "alert-add", "alert-eval"};
  EXPECT_EQ(nearest("stauts", commands), "status");     // two letters swapped
  EXPECT_EQ(nearest("sumary", commands), "summary");    // one dropped
  EXPECT_EQ(nearest("beats", commands), "beat");        // one added
  EXPECT_EQ(nearest("alert-evl", commands), "alert-eval");
  EXPECT_EQ(nearest("deploy", commands), std::nullopt);  // another word
  // "x" is allowed one edit, but every command is at least four letters long.
  EXPECT_EQ(nearest("x", commands), std::nullopt);
}

TEST(SuggestTest, TheWordWhereACommandStands) {
  CLI::App app;
  std::string state;
  bool json = false;
  app.add_option("--state", state);
  app.add_flag("--json", json);
  app.add_subcommand("status");
  app.add_subcommand("components")->alias("ls");
  auto run = [&](std::vector<const char*> args) {
    // unknown_command starts at argv[1], so a program name must come first.
    args.insert(args.begin(), "prog");
    return unknown_command(app, static_cast<int>(args.size()), args.data());
  };
  EXPECT_EQ(run({"stauts"}), "unknown command 'stauts' \xE2\x80\x94 did you mean 'status'?");
  // "--state" takes a value, so "statsu" is skipped. "lss" (3 letters, one edit allowed) matches
  // the alias "ls".
  EXPECT_EQ(run({"--state", "statsu", "lss"}), "unknown command 'lss' \xE2\x80\x94 did you mean 'ls'?");
  // "--json" is a flag, so "deploy" is judged; no command is within two edits, so no hint is
  // added.
  EXPECT_EQ(run({"--json", "deploy"}), "unknown command 'deploy'");
  EXPECT_EQ(run({"--state=x", "ls", "extra"}), std::nullopt);  // a command stands first
  // With no positional word there is nothing to report.
  EXPECT_EQ(run({"--json"}), std::nullopt);
}

}  // namespace
}  // namespace velkin_command_line
