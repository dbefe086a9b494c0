// The exit statuses of velkinctl.
#pragma once

namespace velkinctl {

enum ExitStatus : int {
  kExitSuccess = 0,  // the result was printed; also help and version
  kExitFailure = 1,  // the subcommand, loading or saving failed: "error: MESSAGE"
  kExitUsage = 2,    // the command line does not parse (or is empty: the help is shown)
};

}  // namespace velkinctl
