// velkin-generate: writes a deterministic state file for benchmarks.
//
//   velkin-generate OUT MEGABYTES [WINDOW_FACTOR [ALERT_FACTOR]]
//
// The factors multiply the number of maintenance windows and alert events.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "state_generator.hpp"
#include "velkin_contracts/state_json.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velkin-generate OUT MEGABYTES [WINDOW_FACTOR [ALERT_FACTOR]]\n");
    return 2;
  }
  auto size = velkin_generator::DocumentSize::about_megabytes(std::atof(argv[2]));
  if (argc > 3) size.windows *= static_cast<std::size_t>(std::atol(argv[3]));
  if (argc > 4) size.alerts *= static_cast<std::size_t>(std::atol(argv[4]));
  const std::string text = velkin_contracts::write_state(velkin_generator::generate_state(size));
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
