#include "brask_contracts/json/error.hpp"

#include <algorithm>

namespace brask_contracts::json {

Position position_of(std::string_view input, std::size_t offset) {
  // A line feed ends its line: the point just after it is column 0 of the next line.
  const std::string_view before = input.substr(0, std::min(offset, input.size()));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto breaks = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return Position{breaks + 1, before.size() - line_start};
}

std::string describe(std::string_view input, const Error& error) {
  const Position p = position_of(input, error.offset);
  return error.message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace brask_contracts::json
