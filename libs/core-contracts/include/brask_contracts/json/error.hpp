// A JSON reader error: a fixed message and the byte offset where reading stopped. The
// position becomes text only when the error is shown:
//
//   describe(input, error);  // "expected `:` at line 3 column 9"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brask_contracts::json {

// The syntax faults the reader finds, each with one fixed message.
enum class Fault {
  EofValue,
  EofString,
  EofList,
  EofObject,
  ExpectedValue,
  ExpectedColon,
  ExpectedCommaOrBrace,
  ExpectedCommaOrBracket,
  ExpectedIdent,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
};

[[nodiscard]] std::string_view message(Fault fault);

// A syntax fault, or a fault of the values that a caller of the reader found.
struct Error {
  std::string message;
  // Bytes consumed when reading stopped, the offending byte included.
  std::size_t offset = 0;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line (from 1) and column (bytes on that line up to the offset) of an error offset.
[[nodiscard]] Position position_of(std::string_view input, std::size_t offset);

// "{message} at line {line} column {column}".
[[nodiscard]] std::string describe(std::string_view input, const Error& error);

}  // namespace brask_contracts::json
