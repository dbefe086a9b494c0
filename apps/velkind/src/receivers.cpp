/*
 * Loads the receivers file and keeps the set in force. load_receivers reads the text and parses it
 * with three checks that consult the system for what the text cannot settle: the webhook URL form,
 * whether program_path resolves the program, and whether the CA file is readable. It then reads
 * each webhook's secret file into its spec. Every failure comes back as a message that names the
 * file at fault. ReceiversInForce::replace swaps in a new immutable set under the mutex and
 * reports what differs, so readers that took the previous shared pointer keep a consistent set.
 */
#include "receivers.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "command.hpp"
#include "velkin_state_store/os_error.hpp"
#include "webhook.hpp"

namespace velkind {

namespace {

std::expected<std::string, std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read straight after the failed open, before any other call can change it.
  if (!in) return std::unexpected(path + ": " + velkin_state_store::os_error(errno));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A secret file's content, without surrounding blanks.
std::expected<std::string, std::string> secret_of(const std::string& path) {
  auto content = file_text(path);
  if (!content) return content;
  // Trims spaces, tabs, CR and LF at both ends: "  abc\n" gives first=2 and last=4, so substr(2,
  // 3) returns "abc". An empty or all-blank file is an error, never an empty secret.
  const auto first = content->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::unexpected(path + " holds no secret");
  return content->substr(first, content->find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::expected<Receivers, std::string> load_receivers(const std::string& path) {
  auto content = file_text(path);
  if (!content) return std::unexpected(std::move(content).error());
  const velkin_notice_policy::ReceiverChecks checks{
      [](const std::string& url) -> std::optional<std::string> {
        // Each check returns std::nullopt when the value passes, or else the message that parse
        // reports for it.
        if (parse_url(url)) return std::nullopt;
        return "a webhook's URL is an http:// or https:// URL with a host";
      },
      [](const std::string& program) -> std::optional<std::string> {
        if (!program_path(program).empty()) return std::nullopt;
        return "no program `" + program + "` (a path, or a name found in PATH)";
      },
      [](const std::string& ca_file) -> std::optional<std::string> {
        // access() tests readability now. The errno in the message is the one the failed access
        // call set.
        if (::access(ca_file.c_str(), R_OK) == 0) return std::nullopt;
        return "the CA file " + ca_file + " cannot be read: " + velkin_state_store::os_error(errno);
      }};
  auto receivers = Receivers::parse(*content, checks);
  // Only the parse error gets the path prefix here. File and secret errors already start with
  // their own path, from file_text.
  if (!receivers) return std::unexpected(path + ": " + receivers.error());
  // Secrets are read only once the whole file has parsed. The first missing or blank secret file
  // fails the whole load, so a partly filled set is never returned.
  for (ReceiverSpec& r : receivers->all()) {
    auto* hook = std::get_if<Webhook>(&r.how);
    if (hook == nullptr || !hook->secret_file) continue;
    auto secret = secret_of(*hook->secret_file);
    if (!secret) return std::unexpected(std::move(secret).error());
    hook->secret = std::move(*secret);
  }
  return receivers;
}

ReceiversInForce::Changes ReceiversInForce::replace(Receivers receivers) {
  // The new set is built before the lock is taken, so the lock covers only the comparison and the
  // swap.
  auto fresh = std::make_shared<const Receivers>(std::move(receivers));
  const std::lock_guard lock(mutex_);
  Changes changes;
  for (const auto& r : fresh->all()) {
    const ReceiverSpec* old = current_->find(r.name);
    if (old == nullptr) {
      changes.added.push_back(r.name);
    } else if (!(*old == r)) {
      changes.changed.push_back(r.name);
    }
  }
  for (const auto& r : current_->all()) {
    if (fresh->find(r.name) == nullptr) changes.removed.push_back(r.name);
  }
  // The swap comes last. A reader that called current() earlier keeps the old set alive through
  // its own shared pointer.
  changes.routes = !current_->same_routes(*fresh);
  current_ = std::move(fresh);
  return changes;
}

}  // namespace velkind
