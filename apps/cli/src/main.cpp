// velkinctl: Velkin service health.
#include <cstdio>

#include "grammar.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  const auto cli = velkinctl::parse_command_line(argc, argv);
  // Help, the version and usage errors were already printed by the parse, whose exit status is
  // returned as is.
  if (!cli) return cli.error();
  if (auto result = velkinctl::run(*cli); !result) {
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    return velkinctl::kExitFailure;
  }
  return velkinctl::kExitSuccess;
}
