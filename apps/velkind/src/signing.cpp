/*
 * Computes HMAC-SHA256 as lowercase hex with OpenSSL and builds the two signature header values
 * from it.
 */
#include "signing.hpp"

#include <openssl/hmac.h>

namespace velkind {

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, two characters a byte: SHA-256's 32 bytes give 64 hex characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string signature_v1(std::string_view secret, std::string_view body) {
  return "sha256=" + hmac_sha256_hex(secret, body);
}

std::string signature_v2(std::string_view secret, std::string_view body, std::int64_t unix_seconds) {
  const std::string t = std::to_string(unix_seconds);
  // With unix_seconds 100 the message signed is "100.BODY" and the result is "t=100,sha256="
  // followed by 64 hex characters.
  return "t=" + t + ",sha256=" + hmac_sha256_hex(secret, t + "." + std::string(body));
}

}  // namespace velkind
