// velkind's log: one line per event worth knowing, on standard error.
#pragma once

#include <string_view>

namespace velkind {

void log(std::string_view message);

// Logs the first refusal of each kind; later ones are only counted (see /metrics).
void log_first_refusal(unsigned status, std::string_view why);

}  // namespace velkind
