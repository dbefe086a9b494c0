// CRC-32C (Castagnoli), the checksum of the journal's records and of the state file a journal
// applies to. With the processor's instruction where it has one, else a table.
//
//   std::uint32_t crc = crc32c(first);
//   crc = crc32c(second, crc);  // the same as crc32c(first + second)
#pragma once

#include <cstdint>
#include <string_view>

namespace velkin_state_store {

[[nodiscard]] std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);
// The table's way alone, whatever the processor: what every machine computes.
[[nodiscard]] std::uint32_t crc32c_portable(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace velkin_state_store
