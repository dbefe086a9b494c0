// The RFC 3339 parser: any text parses or fails with its validation message; a parsed value
// with an RFC 3339 form writes text that parses back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brask_contracts/timestamp.hpp"

using brask_contracts::time::Timestamp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = Timestamp::from_str(text);
  if (!t) {
    if (t.error().message().rfind("validation failed: invalid RFC 3339 timestamp \"", 0) != 0) std::abort();
    return 0;
  }
  if (t->nanosecond() != 0) std::abort();
  if (!t->has_rfc3339_form()) return 0;
  const auto back = Timestamp::from_str(t->to_rfc3339());
  if (!back || *back != *t) std::abort();
  if (t->saturating_add_seconds(0) != *t) std::abort();
  return 0;
}
