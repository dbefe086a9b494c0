// A scratch directory holding a state file of a few megabytes, and checks that a run left
// either the complete old document or a complete new one, and no temporary file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "process.hpp"
#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkinctl::faults {

using namespace e2e;
namespace fs = std::filesystem;

class FaultTest : public ::testing::Test {
 protected:
  // A document of about `megabytes` with one known component, `target`.
  void write_large_state(double megabytes) {
    auto state = velkin_generator::generate_state(velkin_generator::DocumentSize::about_megabytes(megabytes));
    target_ = state.components.begin()->first.to_string();
    write_file(state_path(), velkin_contracts::write_state(state));
  }

  fs::path state_path() const { return dir_ / "velkin.json"; }

  // Names in the scratch directory other than the state file and its lock.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name != "velkin.json" && name != "velkin.json.lock") names.push_back(name);
    }
    return names;
  }

  ScratchDir dir_;
  std::string target_;
};

}  // namespace velkinctl::faults
