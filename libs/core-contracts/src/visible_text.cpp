/*
 * Appends text to out with controls made visible. C0 bytes and DEL become \n, \r, \t or \xHH. A C2
 * byte followed by a byte at or below 0x9F becomes \x plus that second byte, which for C1 controls
 * is the code point. All other bytes are copied unchanged, in runs.
 */
#include "brask_contracts/visible_text.hpp"


namespace brask_contracts {
namespace {

bool is_c0_or_delete(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Two hex digits always suffice because every escaped value is at most 0x9F; 0x1B gives \x1b.
void append_escape(std::string& out, unsigned code_point) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (code_point) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      out += kHex[code_point >> 4];
      out += kHex[code_point & 0x0F];
  }
}

}  // namespace

void append_visible(std::string& out, std::string_view text) {
  // C1 controls are U+0080-U+009F, encoded as C2 80 to C2 9F.
  const auto needs_escape = [](std::string_view rest) {
    const auto c = static_cast<unsigned char>(rest[0]);
    return is_c0_or_delete(c) ||
           (c == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9F);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && !needs_escape(text.substr(plain))) ++plain;
    out.append(text, i, plain - i);
    // Reaching the end while scanning a run means nothing is left to escape.
    if (plain == text.size()) break;
    const auto c = static_cast<unsigned char>(text[plain]);
    if (is_c0_or_delete(c)) {
      append_escape(out, c);
      i = plain + 1;
    } else {
      append_escape(out, static_cast<unsigned char>(text[plain + 1]));
      i = plain + 2;
    }
  }
}

}  // namespace brask_contracts
