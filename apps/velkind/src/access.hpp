// Who may do what. A token grants scopes: `beat` (POST /beat/... reporting what a sender sees,
// operational to major_outage, optionally only for components whose names match a glob,
// `beat:db-*`), `beat-any` (beats of any status: maintenance, disabled and unknown too, which no
// rule fires on), `read` (GET /status, /metrics) and `page` (GET /). The token file
// (--token-file) holds one token of every scope; the tokens file (--tokens-file) holds a line per
// token, blank lines and lines starting with # aside, each token once:
//
//   7c1e0f2a9d8b4e6f  beat
//   5a0c9e1d7f3b2a84  beat:db-* beat:cache-*
//   3f6b1d9e0a7c2e48  beat-any
//   0b9d4e7a2c6f1e35  read page
//
// With no token at all every request is open (a loopback address only). /healthz and /readyz
// need none; GET / needs none with --public-page.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkind {

struct Grant {
  std::string token;
  bool beat = false;
  bool beat_any = false;                // any status, not only operational to major_outage
  std::vector<std::string> beat_globs;  // empty: every component
  bool read = false;
  bool page = false;
  bool operator==(const Grant&) const = default;
};

class Access {
 public:
  // The tokens of either file; failures name the file (and the line).
  [[nodiscard]] static std::expected<Access, std::string> load(const std::optional<std::string>& token_file,
                                                               const std::optional<std::string>& tokens_file);
  // What is wrong but does not stop it: a file of tokens that every user may read.
  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

  [[nodiscard]] bool open() const { return grants_.empty(); }
  // The grant of the token presented, in a time that does not depend on where it differs from
  // any token; nullptr for none.
  [[nodiscard]] const Grant* find(std::string_view presented) const;
  // The shortest token, in bytes (0 with none).
  [[nodiscard]] std::size_t shortest() const;

  bool operator==(const Access& other) const { return grants_ == other.grants_; }

 private:
  std::vector<Grant> grants_;
  std::vector<std::string> warnings_;
};

// The token of an Authorization header: "Bearer TOKEN", the scheme's name in any case.
[[nodiscard]] std::optional<std::string_view> bearer_token(std::string_view authorization);

// Whether a component's name is one a grant may beat.
[[nodiscard]] bool may_beat(const std::vector<std::string>& globs, const std::string& name);

// The token: the file's content without surrounding blanks and final line feed; it may not be empty.
[[nodiscard]] std::expected<std::string, std::string> read_token(const std::string& path);

}  // namespace velkind
