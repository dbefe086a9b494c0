// The UUID parser: any text parses or fails with a message; a parsed UUID's canonical text
// parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brask_contracts/uuid.hpp"

using brask_contracts::ids::Uuid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uuid = Uuid::parse(text);
  if (!uuid) {
    if (uuid.error().message().empty()) std::abort();
    return 0;
  }
  const std::string canonical = uuid->to_string();
  const auto back = Uuid::parse(canonical);
  if (canonical.size() != 36 || !back || *back != *uuid) std::abort();
  return 0;
}
