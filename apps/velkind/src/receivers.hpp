// Where alerts go: the receivers file names receivers (webhooks and commands) and routes each
// alert target (the rule's target variant, and its reference where it has one) to some of them,
// with a default for targets it does not name.
//
//   {
//     "receivers": {
//       "chat": {"webhook": "https://chat.example/hooks/T0", "secret_file": "/etc/velkin/chat.secret"},
//       "mail": {"command": ["/usr/sbin/sendmail", "-t", "ops@example.org"], "timeout_seconds": 30}
//     },
//     "routes": [{"target": "smtp_by_reference", "reference": "ops", "receivers": ["mail"]}],
//     "default": ["chat"]
//   }
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velkin_contracts/records.hpp"

namespace velkind {

struct Webhook {
  std::string url;                    // http:// or https://
  std::optional<std::string> secret;  // signs the body (HMAC-SHA256) when present
  std::optional<std::string> ca_file; // trusted besides the system's certificates
};
struct Command {
  std::vector<std::string> argv;  // run directly; a shell only when argv names one
};
struct ReceiverSpec {
  std::string name;
  std::variant<Webhook, Command> how;
  std::chrono::seconds timeout{10};
};

class Receivers {
 public:
  // The file's receivers, or its fault: "MESSAGE at line L column C" (or the file's I/O error).
  [[nodiscard]] static std::expected<Receivers, std::string> load(const std::string& path);

  [[nodiscard]] const std::vector<ReceiverSpec>& all() const { return receivers_; }
  [[nodiscard]] const ReceiverSpec* find(std::string_view name) const;
  // The receivers of one target: those of its route, or the default ones.
  [[nodiscard]] std::vector<const ReceiverSpec*> for_target(const velkin_contracts::NotifyTarget& target) const;

 private:
  struct Route {
    std::string target;
    std::optional<std::string> reference;
    std::vector<std::string> receivers;
  };
  std::vector<ReceiverSpec> receivers_;
  std::vector<Route> routes_;
  std::vector<std::string> fallback_;
};

}  // namespace velkind
