/*
 * Measures and formats text for a terminal. It splits UTF-8 into characters and asks the C library
 * for each one's column width. Cells wider than kMaxCellWidth are cut to end in an ellipsis. Text
 * is painted with ANSI colours only when colour is on. Output's constructor decides, once, whether
 * colour is used and how wide a line may be; table then escapes, measures, cuts and pads cells so
 * the columns line up. The constructor must run before any width is measured, since it sets the
 * UTF-8 character type that wcwidth depends on.
 */
#include "table.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cwchar>

#include "brask_contracts/visible_text.hpp"

namespace velkin {

using velkin_contracts::ComponentStatus;

bool needs_escaping(std::string_view text) {
  // 0xC2 leads the two-byte forms of U+0080-U+009F: looked at closer by the escaping itself.
  return std::any_of(text.begin(), text.end(), [](char c) {
    // A quick test: any byte below 0x20, DEL, or the 0xC2 lead byte sends the text through
    // visible(). Other text is shown as it is.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || static_cast<unsigned char>(c) == 0xC2;
  });
}

namespace {

// Walks the characters of a UTF-8 text: `each(bytes, width)` for each, until it returns false.
template <class Each>
void for_each_character(std::string_view utf8, Each each) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The length comes from the lead byte alone and is clipped to the bytes that remain, so a
    // truncated sequence at the end cannot read past the text.
    const std::size_t length = std::min<std::size_t>(c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4, utf8.size() - i);
    // The mask 0x7F >> length keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four. For "é", C3 A9, the lead gives 0x03, and 0x03 << 6 | 0x29 is U+00E9.
    char32_t code_point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code_point = code_point << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    const int w = ::wcwidth(static_cast<wchar_t>(code_point));
    // wcwidth returns -1 for a non-printable character; that counts as zero columns, as combining
    // marks do.
    if (!each(length, w > 0 ? static_cast<std::size_t>(w) : 0)) return;
    i += length;
  }
}

// The ellipsis is counted as one column by fit, which reserves exactly that one column for it.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // one column wide

}  // namespace

std::size_t display_width(std::string_view utf8) {
  // Printable ASCII, the usual case, is one column a byte.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return utf8.size();
  std::size_t width = 0;
  for_each_character(utf8, [&](std::size_t, std::size_t w) {
    width += w;
    return true;
  });
  return width;
}

std::pair<std::string_view, std::size_t> fit(std::string_view text, std::size_t width, std::string& scratch) {
  // Text of 48 columns or fewer is returned untouched, with no copy made.
  if (width <= kMaxCellWidth) return {text, width};
  // As many whole characters as leave room for the ellipsis.
  std::size_t bytes = 0, kept = 0;
  for_each_character(text, [&](std::size_t length, std::size_t w) {
    // Keeps characters while they fit in 47 columns. Sixty ASCII letters keep 47 and show at width
    // 48. With two-column characters, 23 of them fill 46 columns and the 24th would reach 48, so
    // the result is 47 wide.
    if (kept + w > kMaxCellWidth - 1) return false;
    bytes += length;
    kept += w;
    return true;
  });
  scratch.assign(text.substr(0, bytes)).append(kEllipsis);
  // The view points into scratch, so it is only valid until scratch changes. table checks for this
  // by comparing data pointers.
  return {scratch, kept + 1};
}

Colour colour_of(ComponentStatus status) {
  switch (status) {
    case ComponentStatus::MajorOutage:
    case ComponentStatus::PartialOutage: return Colour::Red;
    case ComponentStatus::Degraded: return Colour::Yellow;
    case ComponentStatus::Unknown: return Colour::Magenta;
    case ComponentStatus::Maintenance: return Colour::Blue;
    case ComponentStatus::Operational: return Colour::Green;
    case ComponentStatus::Disabled: return Colour::Dim;
  }
  // Reached only for a value outside the named enumerators.
  return Colour::None;
}

Output::Output() {
  // Display widths come from the C library, which needs a UTF-8 character type to know them.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // A 64 KiB static buffer with full buffering. Output goes out as the buffer fills, or when the
  // stream is flushed or closed, not at every newline.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Colour needs standard output to be a terminal, NO_COLOR to be unset or empty, and TERM not to
  // be "dumb".
  colour_ = ::isatty(1) && (no_colour == nullptr || *no_colour == '\0') &&
            !(term != nullptr && std::string_view(term) == "dumb");
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    std::size_t n = 0;
    const std::string_view text(columns);
    // COLUMNS counts only when the whole value is a positive decimal number. "80x" or "0" falls
    // through to the terminal query. A valid COLUMNS returns early, so it wins over the terminal's
    // own width even when output is not a terminal.
    if (const auto parsed = std::from_chars(text.data(), text.data() + text.size(), n);
        parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && n > 0) {
      width_ = n;
      return;
    }
  }
  winsize size{};
  // With neither a valid COLUMNS nor a terminal size, width_ stays empty.
  if (::isatty(1) != 0 && ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width_ = size.ws_col;
}

std::string Output::paint(std::string_view text, Colour colour) const {
  std::string out;
  paint_into(out, text, colour);
  return out;
}

void Output::paint_into(std::string& out, std::string_view text, Colour colour) const {
  if (!colour_ || colour == Colour::None) {
    out += text;
    return;
  }
  // Indexed by the Colour value, so this list must follow the enum's order: None, Red, Yellow,
  // Magenta, Blue, Green, Dim.
  static constexpr const char* kCodes[] = {"", "31", "33", "35", "34", "32", "2"};
  // Every painted text ends with a reset, so colour never runs into the padding or the next cell.
  out.append("\x1b[").append(kCodes[static_cast<int>(colour)]).append("m").append(text).append("\x1b[0m");
}

// Cells are in row-major order, so cell i belongs to column i % columns. headers must not be empty
// when there are cells, because the index is divided by their count.
void Output::table(const std::vector<std::string>& headers, std::vector<Cell> cells) {
  const std::size_t columns = headers.size();
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(display_width(h));
  std::vector<std::size_t> cell_widths(cells.size());
  std::string scratch;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string& text = cells[i].text;
    // Escaping happens before measuring, so a column's width is that of the text as it will be
    // printed, escapes included.
    if (needs_escaping(text)) text = brask_contracts::visible(text);
    const auto [shown, width] = fit(text, display_width(text), scratch);
    // When fit has cut the text, the cut copy replaces the cell's text, because scratch is reused
    // for the next cell.
    if (shown.data() == scratch.data()) text = scratch;
    cell_widths[i] = width;
    // Each column is as wide as its widest cell after cutting, and never narrower than its header.
    widths[i % columns] = std::max(widths[i % columns], cell_widths[i]);
  }
  std::string line;
  for (std::size_t c = 0; c < columns; ++c) {
    line += headers[c];
    // The last column is never padded, so lines carry no trailing spaces. The headers are printed
    // without colour.
    if (c + 1 < columns) line.append(widths[c] - display_width(headers[c]) + 2, ' ');
  }
  this->line(line);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t c = i % columns;
    if (c == 0) line.clear();
    paint_into(line, cells[i].text, cells[i].colour);
    if (c + 1 < columns) {
      // Padding is based on the measured cell width, not the byte count, so wide and combining
      // characters still line up. Escape codes added by paint_into are not counted.
      line.append(widths[c] - cell_widths[i] + 2, ' ');
    } else {
      this->line(line);
    }
  }
}

}  // namespace velkin
