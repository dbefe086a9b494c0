// The records of the journal: each change a commit makes to the document, written so that
// replaying it gives the document the commit left.
//
//   std::string batch;
//   append_record(batch, BeatRecord{component, source, 8, ComponentStatus::Degraded, now});
//   auto read = decode_batch(batch, [&](const JournalRecord& r) { return apply_record(state, r); });
//
// The records of one commit are a batch, which the journal frames as one: the batch's length and
// CRC-32C (four bytes each, little-endian), then the batch. So a commit is in the journal whole
// or not at all. In a batch, each record is its type (a byte), its length (four bytes) and its
// fields. A record of a type this version does not know was written by a later version: reading
// stops there, since what it changed cannot be applied (nor, by a writer, kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velkin_contracts/state.hpp"

namespace velkin_state_store {

// An accepted beat: the source it went to, with the sequence it took.
struct BeatRecord {
  velkin_contracts::ComponentId component;
  velkin_contracts::SourceId source;
  std::uint64_t sequence = 0;
  velkin_contracts::ComponentStatus status = velkin_contracts::ComponentStatus::Operational;
  velkin_contracts::Timestamp at;
  bool operator==(const BeatRecord&) const = default;
};

// An alert fired. Replayed onto a document that already holds its id, it changes nothing.
struct AlertRecord {
  velkin_contracts::AlertEvent alert;
  bool operator==(const AlertRecord&) const = default;
};

// The freshness pass: the components it made unknown at an instant.
struct FreshnessRecord {
  velkin_contracts::Timestamp at;
  std::vector<velkin_contracts::ComponentId> components;
  bool operator==(const FreshnessRecord&) const = default;
};

using JournalRecord = std::variant<BeatRecord, AlertRecord, FreshnessRecord>;

inline constexpr std::size_t kBatchFrame = 8;  // length and checksum before each batch

// Appends the record to the batch `out`.
void append_record(std::string& out, const JournalRecord& record);
// The batch framed for the journal.
[[nodiscard]] std::string frame_batch(std::string_view batch);

// Why the records of a batch cannot be read, or applied.
struct BatchFault {
  enum class Kind {
    Malformed,     // a record cut short, of the wrong length, or holding a value that is not one
    LaterVersion,  // a record of a type this version does not know
    Refused,       // the sink's refusal (a record that does not fit the document)
  };
  Kind kind = Kind::Malformed;
  std::string what;
};

// Gives each record of a batch to `sink` in order, stopping at the first fault.
using RecordSink = std::function<std::expected<void, std::string>(const JournalRecord& record)>;
[[nodiscard]] std::expected<void, BatchFault> decode_batch(std::string_view batch, const RecordSink& sink);

// Applies a record to the document it was made on, or one that holds it already (an alert).
// Failure: why it does not fit the document.
[[nodiscard]] std::expected<void, std::string> apply_record(velkin_contracts::VigilState& state,
                                                            const JournalRecord& record);

// Why `records`, applied in turn, would not fit `state` (the refusal of the first that would not,
// as apply_record words it), or std::nullopt: they apply whole, so a batch is applied whole or not
// at all.
[[nodiscard]] std::optional<std::string> unfitting(const velkin_contracts::VigilState& state,
                                                   const std::vector<JournalRecord>& records);

// Little-endian fields, as the journal stores them.
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);
[[nodiscard]] std::uint32_t get_u32(std::string_view bytes, std::size_t at);
[[nodiscard]] std::uint64_t get_u64(std::string_view bytes, std::size_t at);

}  // namespace velkin_state_store
