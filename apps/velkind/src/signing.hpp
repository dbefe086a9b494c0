// Webhook signatures. Two headers, each the HMAC-SHA256 of what it names under the receiver's
// secret, in lowercase hex:
//
//   X-Velkin-Signature: sha256=HEX                  of the body (kept for receivers that check it)
//   X-Velkin-Signature-V2: t=UNIX,sha256=HEX        of "UNIX.BODY": the time is signed too, so that
//                                                   a receiver can refuse an old, replayed request
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkind {

[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view message);

[[nodiscard]] std::string signature_v1(std::string_view secret, std::string_view body);
[[nodiscard]] std::string signature_v2(std::string_view secret, std::string_view body, std::int64_t unix_seconds);

}  // namespace velkind
