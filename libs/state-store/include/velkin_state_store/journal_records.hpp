// How the journal writes the changes of a commit (velkin_engine/changes.hpp), so that
// replaying them gives the document the commit left.
//
//   const std::string batch = encode_batch(changes);
//   auto read = decode_batch(batch, [&](const velkin_engine::Change& c) { return velkin_engine::apply(state, c); });
//
// The changes of one commit are a batch, which the journal frames as one: the batch's length and
// CRC-32C (four bytes each, little-endian), then the batch. So a commit is in the journal whole
// or not at all. In a batch, each change is its type (a byte), its length (four bytes) and its
// fields. A change of a type this version does not know was written by a later version: reading
// stops there, since what it changed cannot be applied (nor, by a writer, kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velkin_engine/changes.hpp"

namespace velkin_state_store {

inline constexpr std::size_t kBatchFrame = 8;  // length and checksum before each batch

// Appends the change to the batch `out`.
void append_change(std::string& out, const velkin_engine::Change& change);
// The batch of `changes`.
[[nodiscard]] std::string encode_batch(const velkin_engine::Changes& changes);
// The batch framed for the journal.
[[nodiscard]] std::string frame_batch(std::string_view batch);

// Why the changes of a batch cannot be read, or applied.
struct BatchFault {
  enum class Kind {
    Malformed,     // a change cut short, of the wrong length, or holding a value that is not one
    LaterVersion,  // a change of a type this version does not know
    Refused,       // the sink's refusal (a change that does not fit the document)
  };
  Kind kind = Kind::Malformed;
  std::string what;
};

// Gives each change of a batch to `sink` in order, stopping at the first fault.
using ChangeSink = std::function<std::expected<void, std::string>(const velkin_engine::Change& change)>;
[[nodiscard]] std::expected<void, BatchFault> decode_batch(std::string_view batch, const ChangeSink& sink);

// Little-endian fields, as the journal stores them.
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);
[[nodiscard]] std::uint32_t get_u32(std::string_view bytes, std::size_t at);
[[nodiscard]] std::uint64_t get_u64(std::string_view bytes, std::size_t at);

}  // namespace velkin_state_store
