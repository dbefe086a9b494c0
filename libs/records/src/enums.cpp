#include "velkin_contracts/enums.hpp"

namespace velkin_contracts {

std::string one_of(const std::string_view* texts, std::size_t count) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += texts[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant_message(std::string_view found, const std::string& expected) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, expected ";
  out += expected;
  return out;
}

}  // namespace velkin_contracts
