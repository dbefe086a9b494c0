// A scratch directory with helpers to run velkinctl on its default state file there.
#pragma once

#include <gtest/gtest.h>

#include <regex>

#include "process.hpp"

namespace velkinctl::e2e {

class VelkinctlTest : public ::testing::Test {
 protected:
  static constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

  RunResult v(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run(dir_.path(), args, options);
  }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    const RunResult r = v(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Runs a command that must fail with `message`, leaving the state file as it was.
  void fails(const std::vector<std::string>& args, const std::string& message) {
    const std::string before = read_file(state_path());
    const RunResult r = v(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_EQ(read_file(state_path()), before);
  }

  std::string add_component(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"component-add", name};
    args.insert(args.end(), extra.begin(), extra.end());
    return between(ok(args), "component ", " registered");
  }

  std::filesystem::path state_path() const { return dir_ / "velkin.json"; }
  velkin_contracts::VigilState state() const { return load(state_path()); }

  ScratchDir dir_;
};

}  // namespace velkinctl::e2e
