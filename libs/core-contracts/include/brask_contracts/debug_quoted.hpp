// Debug quoting of a text for messages: "a\"b" stays readable whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace brask_contracts {

// The text between double quotes, with \" \\ \n \r \t \0, and other control characters
// as \u{..} in lowercase hex.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace brask_contracts
