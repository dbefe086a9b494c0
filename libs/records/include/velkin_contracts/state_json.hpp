// The state file's text: the indented JSON of a VigilState, written byte for byte the same
// for the same content, and the reader that checks every field.
//
//   std::string text = write_state(state);
//   bool written = write_state(state, [&](std::string_view piece) { return send(piece); });
//   auto back = read_state(text);   // std::expected<VigilState, std::string>
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velkin_contracts/state.hpp"

namespace velkin_contracts {

[[nodiscard]] std::string write_state(const VigilState& state);

// The same text streamed in pieces of about a mebibyte, in order, so that a large document is
// never held whole: `drain` takes each piece and returns false to stop the writing. A drain may
// keep the piece's buffer by swapping it for one of its own, which is cleared and filled next.
// Returns false when a drain stopped it.
using TextDrain = std::function<bool(std::string& piece)>;
[[nodiscard]] bool write_state(const VigilState& state, const TextDrain& drain);

// The document in `bytes`, or the reader's message: "{} at line {} column {}". `passed`, when
// given, is told every few mebibytes how far reading has come; the bytes before that offset are
// looked at again only to place an error.
using ReadProgress = std::function<void(std::size_t offset)>;
[[nodiscard]] std::expected<VigilState, std::string> read_state(std::string_view bytes,
                                                                const ReadProgress& passed = {});

}  // namespace velkin_contracts
