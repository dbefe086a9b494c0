// Slug validation: the verdict matches a direct reading of the five rules, and conversion
// agrees with validation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brask_contracts/slug.hpp"

using brask_contracts::ids::Slug;

namespace {

// An independent restatement of the rules to check validate() against: 1 to 64 characters of a-z,
// 0-9 and '-', no hyphen at either end and no two together, so "a-b" passes and "a--b" fails.
bool follows_the_rules(const std::string& s) {
  if (s.empty() || s.size() > 64 || s.front() == '-' || s.back() == '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // The i + 1 bound keeps s[i + 1] in range; an end hyphen was already refused, so only inner
    // pairs reach this test.
    if (!ok || (c == '-' && i + 1 < s.size() && s[i + 1] == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool valid = Slug::validate(text).has_value();
  if (valid != follows_the_rules(text)) std::abort();
  const auto slug = Slug::from(text);
  // from() must accept exactly what validate() accepts and keep the text unchanged.
  if (slug.has_value() != valid || (slug && slug->str() != text)) std::abort();
  return 0;
}
