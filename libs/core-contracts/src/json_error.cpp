#include "brask_contracts/json/error.hpp"

#include <algorithm>

namespace brask_contracts::json {

std::string_view message(Fault fault) {
  switch (fault) {
    case Fault::EofValue: return "EOF while parsing a value";
    case Fault::EofString: return "EOF while parsing a string";
    case Fault::EofList: return "EOF while parsing a list";
    case Fault::EofObject: return "EOF while parsing an object";
    case Fault::ExpectedValue: return "expected value";
    case Fault::ExpectedColon: return "expected `:`";
    case Fault::ExpectedCommaOrBrace: return "expected `,` or `}`";
    case Fault::ExpectedCommaOrBracket: return "expected `,` or `]`";
    case Fault::ExpectedIdent: return "expected ident";
    case Fault::KeyMustBeString: return "key must be a string";
    case Fault::TrailingComma: return "trailing comma";
    case Fault::TrailingCharacters: return "trailing characters";
    case Fault::InvalidNumber: return "invalid number";
    case Fault::NumberOutOfRange: return "number out of range";
    case Fault::InvalidEscape: return "invalid escape";
    case Fault::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Fault::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Fault::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  // Reached only for a value outside the enumerators above, such as one cast from an integer.
  return "invalid JSON";
}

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
