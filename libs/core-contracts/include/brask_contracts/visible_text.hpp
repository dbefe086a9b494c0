// Text from users, made safe to print on a terminal: control characters become visible
// escapes, so that a name can neither forge extra lines nor drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace brask_contracts {

// Appends `text` (valid UTF-8) to `out` with a line feed written as \n, a carriage return as
// \r, a tab as \t, and every other code point of U+0000-U+001F, U+007F and U+0080-U+009F as
// \x and two lowercase hex digits. Everything else, backslashes included, stays as it is.
void append_visible(std::string& out, std::string_view text);

[[nodiscard]] inline std::string visible(std::string_view text) {
  std::string out;
  append_visible(out, text);
  return out;
}

}  // namespace brask_contracts
