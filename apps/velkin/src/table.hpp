// Text output for people: aligned columns measured in display width (names may hold any
// Unicode text, wide or combining), control characters shown as escapes, colour only on a
// terminal and never when NO_COLOR is set.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkin_contracts/enums.hpp"

namespace velkin {

// The columns a text takes on a terminal.
[[nodiscard]] std::size_t display_width(std::string_view utf8);

// The widest a table's cell is shown: a wider text is cut, and ends in "…" (`show` and --json
// give it whole).
inline constexpr std::size_t kMaxCellWidth = 48;

// A text of that display width as a cell shows it: itself, or cut (kept in `scratch`), with its
// width.
[[nodiscard]] std::pair<std::string_view, std::size_t> fit(std::string_view text, std::size_t width,
                                                            std::string& scratch);

// Whether a text holds a character that a column shows as an escape (a control character).
[[nodiscard]] bool needs_escaping(std::string_view text);

enum class Colour { None, Red, Yellow, Magenta, Blue, Green, Dim };
[[nodiscard]] Colour colour_of(velkin_contracts::ComponentStatus status);

struct Cell {
  std::string text;  // shown with control characters escaped
  Colour colour = Colour::None;
};

// Writes to standard output through a buffer that is handed on as it fills.
class Output {
 public:
  Output();  // colour when standard output is a terminal and NO_COLOR is not set
  void text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
  void line(std::string_view text) {
    this->text(text);
    this->text("\n");
  }
  [[nodiscard]] std::string paint(std::string_view text, Colour colour) const;
  // The same, appended to `out`.
  void paint_into(std::string& out, std::string_view text, Colour colour) const;
  // The cells, row after row, under their headers; each column as wide as its widest cell, two
  // spaces apart.
  void table(const std::vector<std::string>& headers, std::vector<Cell> cells);
  // The columns a line may take: COLUMNS when set, else the terminal's width; none when standard
  // output is no terminal (a pipe or a file gets every column).
  [[nodiscard]] std::optional<std::size_t> width() const { return width_; }

 private:
  bool colour_ = false;
  std::optional<std::size_t> width_;
};

}  // namespace velkin
