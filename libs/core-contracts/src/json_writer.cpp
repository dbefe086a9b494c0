#include "brask_contracts/json/writer.hpp"

#include <charconv>
#include <cstring>

#include "json_string_stops.hpp"

namespace brask_contracts::json {
namespace {

// Index of the first byte of `text` that needs escaping, or its size; sixteen bytes a step.
std::size_t first_to_escape(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    if (const unsigned mask = string_stop_mask(data + i); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  while (i < text.size() && !kStringStops[data[i]]) ++i;
  return i;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = first_to_escape(text); i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kStringStops[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// A comma, a line end and the indentation of most depths: pieces of it are appended.
constexpr std::string_view kSeparators =
    ",\n                                                                ";

// Appends `a`, `b` and `c` in one piece.
void append_three(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
  const std::size_t at = out.size();
  const std::size_t end = at + a.size() + b.size() + c.size();
  // The new length is returned as computed here: libstdc++ 12 may pass a larger size when the
  // string grows.
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    std::memcpy(p + at, a.data(), a.size());
    std::memcpy(p + at + a.size(), b.data(), b.size());
    std::memcpy(p + at + a.size() + b.size(), c.data(), c.size());
    return end;
  });
}

}  // namespace

void Writer::new_line() {
  if (style_ == Style::Compact) return;
  const std::size_t indent = 2 * has_members_.size();
  if (indent + 2 <= kSeparators.size()) {
    out_.append(kSeparators.data() + 1, indent + 1);
  } else {
    out_ += '\n';
    out_.append(indent, ' ');
  }
}

void Writer::separate(bool comma) {
  if (style_ == Style::Compact) {
    if (comma) out_ += ',';
    return;
  }
  const std::size_t indent = 2 * has_members_.size();
  if (indent + 2 > kSeparators.size()) {
    if (comma) out_ += ',';
    new_line();
    return;
  }
  out_.append(kSeparators.data() + (comma ? 0 : 1), indent + (comma ? 2 : 1));
}

void Writer::plain_key(std::string_view name) {
  before_value();
  append_three(out_, "\"", name, style_ == Style::Compact ? std::string_view("\":") : std::string_view("\": "));
  after_key_ = true;
}

void Writer::plain_string(std::string_view text) {
  before_value();
  append_three(out_, "\"", text, "\"");
}

void Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::Compact ? ":" : ": ";
  after_key_ = true;
}


void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_members_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members) new_line();
  out_ += bracket;
}

void Writer::integer(std::int64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace brask_contracts::json
