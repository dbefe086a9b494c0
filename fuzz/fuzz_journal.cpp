// The journal's reader on arbitrary bytes: a segment read up to its first bad batch, damage or a
// torn tail said as such, or a refusal of its header; nothing else. The first byte chooses what
// the rest is: a whole segment, a segment's batches after a valid header, or one batch's records
// framed with their right checksum, so that the records' decoder is reached too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velkin_state_store/journal.hpp"

using namespace velkin_state_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string header = encode_header(SegmentHeader{3, 2, Checksum{10, 20}});
  std::string segment;
  switch (data[0] % 3) {
    case 0: segment = rest; break;
    case 1: segment = header + std::string(rest); break;
    default: segment = header + frame_batch(rest); break;
  }
  velkin_contracts::VigilState state;
  const auto scan = scan_segment(segment, [&](const JournalRecord& record) { return apply_record(state, record); });
  if (!scan) return 0;
  if (scan->good_length + scan->torn_bytes > segment.size()) std::abort();
  if (scan->damage_offset && (scan->torn_bytes != 0 || *scan->damage_offset != scan->good_length)) std::abort();
  return 0;
}
