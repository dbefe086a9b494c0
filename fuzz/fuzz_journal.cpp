// The journal's reader on arbitrary bytes: a segment read to its end, each fault said with what
// salvage drops for it, a torn tail left out, or a refusal of its header; nothing else. The first byte chooses what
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
  for (const AtFault at_fault : {AtFault::Stop, AtFault::DropAndGoOn}) {
    const SegmentReading r = read_segment_bytes(segment, state, at_fault);
    if (!r.header) continue;
    if (r.good_length > segment.size() || r.torn_bytes > segment.size() - r.good_length) std::abort();
    // Faults in order, what salvage drops of each within the segment and apart from the next.
    std::uint64_t after = kSegmentHeaderSize;
    for (const SegmentFault& f : r.faults) {
      if (f.offset < after || (f.drop_end && (*f.drop_end <= f.offset || *f.drop_end > segment.size()))) std::abort();
      after = f.drop_end.value_or(segment.size());
    }
    if (at_fault == AtFault::Stop && r.faults.size() > 1) std::abort();
  }
  return 0;
}
