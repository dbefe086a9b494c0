// The state file's text: the indented JSON of a VigilState, written byte for byte the same
// for the same content, and the reader that checks every field.
//
//   std::string text = write_state(state);
//   auto back = read_state(text);   // std::expected<VigilState, std::string>
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velkin_contracts/state.hpp"

namespace velkin_contracts {

[[nodiscard]] std::string write_state(const VigilState& state);

// The document in `bytes`, or the reader's message: "{} at line {} column {}".
[[nodiscard]] std::expected<VigilState, std::string> read_state(std::string_view bytes);

}  // namespace velkin_contracts
