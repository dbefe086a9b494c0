/*
 * Decides which token grants what: the token file and the tokens file are read into one list of
 * grants, a request's Bearer token is looked up in it in a time that does not depend on where it
 * differs, and a grant's beat globs decide which components it may beat. Access::load must succeed
 * before find, open or shortest mean anything, and it fills warnings as it goes.
 */
#include "access.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace velkind {

namespace {

// Whether the given text is the token, in a time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view token) {
  // A difference in length starts the result at 1, so a given text that merely begins with the
  // token never matches; a missing token byte is compared against 0.
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ (i < token.size() ? token[i] : 0));
  }
  return difference == 0;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Named in the errors, so a mistyped scope shows what would have been accepted.
constexpr const char* kScopes = "beat, beat:GLOB, beat-any, read, page";

// Each token once: a token on two lines would grant what the first says only.
std::expected<std::vector<Grant>, std::string> read_tokens_file(const std::string& path, const std::vector<Grant>& before) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the tokens file " + path);
  std::vector<Grant> grants;
  // The line number of each grant, kept at the same index as grants, so a repeated token can name
  // the line it first appeared on.
  std::vector<int> lines;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto fields = words(line);
    if (fields.empty() || fields.front().starts_with('#')) continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (fields.size() < 2) return std::unexpected(where + "a token needs at least one scope (" + kScopes + ")");
    Grant grant;
    grant.token = fields.front();
    // The token file's grant is checked apart, below, because it has no line in this file.
    for (std::size_t i = 0; i < grants.size(); ++i) {
      if (grants[i].token == grant.token) {
        return std::unexpected(where + "the token of line " + std::to_string(lines[i]) + " again: each token once, with all its scopes");
      }
    }
    if (std::any_of(before.begin(), before.end(), [&](const Grant& g) { return g.token == grant.token; })) {
      return std::unexpected(where + "the token of the token file again: each token once");
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string& scope = fields[i];
      if (scope == "beat") {
        grant.beat = true;
      } else if (scope == "beat-any") {
        grant.beat = grant.beat_any = true;
      } else if (scope.starts_with("beat:") && scope.size() > 5) {
        grant.beat_globs.push_back(scope.substr(5));
      } else if (scope == "read") {
        grant.read = true;
      } else if (scope == "page") {
        grant.page = true;
      } else {
        return std::unexpected(where + "unknown scope '" + scope + "' (" + kScopes + ")");
      }
    }
    // A plain beat scope beside globs grants every component.
    if (grant.beat) grant.beat_globs.clear();
    // This comes after the clearing above: in the other order, a line of globs alone would lose
    // them. With "beat:db-* beat", beat is set, the globs are cleared and every component may be
    // beaten.
    if (!grant.beat_globs.empty()) grant.beat = true;
    grants.push_back(std::move(grant));
    lines.push_back(number);
  }
  return grants;
}

}  // namespace

std::expected<std::string, std::string> read_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read the token file " + path);
  std::ostringstream content;
  content << in.rdbuf();
  std::string token = content.str();
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = token.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::unexpected("the token file " + path + " holds no token");
  // Keeps the text between the first and the last non-blank byte, so "  abc\n" becomes "abc";
  // blanks inside the token stay.
  token = token.substr(first, token.find_last_not_of(kBlanks) - first + 1);
  return token;
}

std::expected<Access, std::string> Access::load(const std::optional<std::string>& token_file,
                                                const std::optional<std::string>& tokens_file) {
  Access access;
  // A path that cannot be stat'ed gives no warning; this runs only after its file was read.
  const auto readable_by_all = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
      access.warnings_.push_back(path + " may be read by every user of this machine: chmod o-r " + path);
    }
  };
  if (token_file) {
    auto token = read_token(*token_file);
    if (!token) return std::unexpected(std::move(token).error());
    // The token file's single token gets every scope: beat, beat_any, no globs (every component),
    // read and page.
    access.grants_.push_back(Grant{std::move(*token), true, true, {}, true, true});
    readable_by_all(*token_file);
  }
  if (tokens_file) {
    // The grants read so far are passed so that a token already in the token file is refused in
    // the tokens file.
    auto grants = read_tokens_file(*tokens_file, access.grants_);
    if (!grants) return std::unexpected(std::move(grants).error());
    access.grants_.insert(access.grants_.end(), grants->begin(), grants->end());
    readable_by_all(*tokens_file);
  }
  return access;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // The header must be longer than "bearer ", so a scheme with nothing after it is no token.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return std::nullopt;
  }
  authorization.remove_prefix(kScheme.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  // Spaces beyond the first are skipped; when only spaces follow the scheme the result is an empty
  // view, which matches no token.
  return authorization;
}

const Grant* Access::find(std::string_view presented) const {
  // Every token is compared, whichever matches.
  const Grant* found = nullptr;
  for (const Grant& g : grants_) {
    // The loop never stops early, so the time taken does not tell which grant matched; with a
    // repeated token the first one wins.
    if (same_secret(presented, g.token) && found == nullptr) found = &g;
  }
  return found;
}

std::size_t Access::shortest() const {
  std::size_t shortest = 0;
  // A zero in shortest means no grant seen yet, so the first token sets it rather than being
  // compared with 0.
  for (const Grant& g : grants_) shortest = shortest == 0 ? g.token.size() : std::min(shortest, g.token.size());
  return shortest;
}

bool may_beat(const std::vector<std::string>& globs, const std::string& name) {
  // No globs means the grant covers every component name.
  if (globs.empty()) return true;
  // fnmatch with no flags lets * match any characters, a / or a leading dot included: "db-*"
  // matches "db-main".
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& glob) { return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0; });
}

}  // namespace velkind
