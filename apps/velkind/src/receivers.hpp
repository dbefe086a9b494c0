// Where alerts go: the receivers file names receivers (webhooks and commands) and routes each
// alert target (the rule's target variant, and its reference where it has one) to some of them,
// with a default for targets it does not name. How an outage's notices go on (repeated, and
// resolved after a hold-down) is set at the top, for the default, and per route, where what a
// route leaves out is the top's.
//
//   {
//     "receivers": {
//       "chat": {"webhook": "https://chat.example/hooks/T0", "secret_file": "/etc/velkin/chat.secret"},
//       "mail": {"command": ["/usr/sbin/sendmail", "-t", "ops@example.org"], "timeout_seconds": 30}
//     },
//     "routes": [{"target": "smtp_by_reference", "reference": "ops", "receivers": ["mail"],
//                 "repeat_every": "1h", "repeat_while": "always"}],
//     "default": ["chat"],
//     "resolve_after": "2m"
//   }
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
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
  bool operator==(const Webhook&) const = default;
};
struct Command {
  std::vector<std::string> argv;  // run directly; a shell only when argv names one
  bool operator==(const Command&) const = default;
};
struct ReceiverSpec {
  std::string name;
  std::variant<Webhook, Command> how;
  std::chrono::seconds timeout{10};
  bool operator==(const ReceiverSpec&) const = default;
};

// How often an outage's notice is repeated, and until when; how long a component stays below the
// trigger before the outage is resolved.
enum class RepeatWhile { Unacknowledged, Always };
inline constexpr std::chrono::seconds kResolveAfter{60};

// What one target's notices get: its receivers, and how its outages are told.
struct Routing {
  std::vector<const ReceiverSpec*> receivers;
  std::optional<std::chrono::seconds> repeat_every;  // none: the rule's cooldown
  RepeatWhile repeat_while = RepeatWhile::Unacknowledged;
  std::chrono::seconds resolve_after = kResolveAfter;
};

class Receivers {
 public:
  // The file's receivers, or its fault: "MESSAGE at line L column C" (or the file's I/O error).
  [[nodiscard]] static std::expected<Receivers, std::string> load(const std::string& path);

  [[nodiscard]] const std::vector<ReceiverSpec>& all() const { return receivers_; }
  [[nodiscard]] const ReceiverSpec* find(std::string_view name) const;
  // The routing of one target: its route's, or the default.
  [[nodiscard]] Routing route(const velkin_contracts::NotifyTarget& target) const;
  // Whether both route every target alike.
  [[nodiscard]] bool same_routes(const Receivers& other) const {
    return routes_ == other.routes_ && fallback_ == other.fallback_ && lifecycle_ == other.lifecycle_;
  }

  // Each unset: the top's, else the default.
  struct Lifecycle {
    std::optional<std::chrono::seconds> repeat_every, resolve_after;
    std::optional<RepeatWhile> repeat_while;
    bool operator==(const Lifecycle&) const = default;
  };

 private:
  struct Route {
    std::string target;
    std::optional<std::string> reference;
    std::vector<std::string> receivers;
    Lifecycle lifecycle;
    bool operator==(const Route&) const = default;
  };
  std::vector<ReceiverSpec> receivers_;
  std::vector<Route> routes_;
  std::vector<std::string> fallback_;
  Lifecycle lifecycle_;  // the top's
};

// The receivers in force, replaced whole when the file is read again (SIGHUP). Each user takes
// the current ones and keeps them for as long as it needs them, on any thread.
class ReceiversInForce {
 public:
  explicit ReceiversInForce(Receivers receivers) : current_(std::make_shared<const Receivers>(std::move(receivers))) {}
  [[nodiscard]] std::shared_ptr<const Receivers> current() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }
  // Puts `receivers` in force; what changed, for the log: names added, removed and changed.
  struct Changes {
    std::vector<std::string> added, removed, changed;
    bool routes = false;  // the routes or the default changed
  };
  Changes replace(Receivers receivers);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Receivers> current_;
};

}  // namespace velkind
