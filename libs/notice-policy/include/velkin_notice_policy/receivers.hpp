// Where notices go: the receivers file names receivers (webhooks and commands) and a tree of
// routes, as Alertmanager has: each notice is matched against the routes in order, and the first
// that matches takes it, unless it says "continue", when the search goes on; a notice that no
// route takes goes to the default, which every file has. A route matches on component names
// (globs), their labels (each of the route's, as given), the notice's kinds, the rule's target (its variant, and its reference where it has
// one) and severity; a silence notice has the targets and severities of its component's enabled
// rules. How an outage's notices go on (repeated, resolved after a hold-down) and how notices are
// grouped are set at the top, for the default, and per route, where what a route leaves out is
// the top's.
//
//   {
//     "receivers": {
//       "pager": {"webhook": "https://pager.example/v1/enqueue", "secret_file": "/etc/velkin/pager.secret"},
//       "chat": {"webhook": "https://chat.example/hooks/T0", "secret_file": "/etc/velkin/chat.secret"}
//     },
//     "routes": [{"components": ["*-db"], "receivers": ["pager"], "repeat_every": "15m", "continue": true},
//                {"labels": {"team": "payments"}, "receivers": ["chat"]}],
//     "default": {"receivers": ["chat"], "group_by": "dependency_root"},
//     "resolve_after": "2m"
//   }
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velkin_contracts/details.hpp"
#include "velkin_contracts/notice_words.hpp"
#include "velkin_contracts/records.hpp"

namespace velkin_notice_policy {

using velkin_contracts::GroupBy;
using velkin_contracts::NoticeKind;
using velkin_contracts::RepeatWhile;

// What is not written, as a receiver or a route takes it.
inline constexpr std::chrono::seconds kReceiverTimeout{10};
inline constexpr std::chrono::seconds kResolveAfter{60};
inline constexpr std::chrono::seconds kGroupWait{10};

struct Webhook {
  std::string url;                         // http:// or https://
  std::optional<std::string> secret_file;  // whose content signs the body (HMAC-SHA256)
  std::optional<std::string> secret;       // that content, once read
  std::optional<std::string> ca_file;      // trusted besides the system's certificates
  bool operator==(const Webhook&) const = default;
};
struct Command {
  std::vector<std::string> argv;  // run directly; a shell only when argv names one
  bool operator==(const Command&) const = default;
};
struct ReceiverSpec {
  std::string name;
  std::variant<Webhook, Command> how;
  std::chrono::seconds timeout = kReceiverTimeout;
  bool operator==(const ReceiverSpec&) const = default;
};

// What a notice is, as routes see it.
struct NoticeFacts {
  NoticeKind kind = NoticeKind::Firing;
  std::string_view component;  // its name
  std::vector<const velkin_contracts::NotifyTarget*> targets;
  std::vector<velkin_contracts::IncidentSeverity> severities;
  const velkin_contracts::ComponentDetails* details = nullptr;  // its labels, if it has any
};

// One route that took a notice: its receivers, and how it tells.
struct Routing {
  std::vector<const ReceiverSpec*> receivers;
  std::optional<std::chrono::seconds> repeat_every;  // none: the rule's cooldown
  RepeatWhile repeat_while = RepeatWhile::Unacknowledged;
  std::chrono::seconds resolve_after = kResolveAfter;
  GroupBy group_by = GroupBy::None;
  std::chrono::seconds group_wait = kGroupWait;
  std::size_t route = 0;  // which: its position, the default's after the routes'
};

// What the text alone cannot tell of a receivers file, asked of whoever reads it: each says
// what is wrong, or nothing.
struct ReceiverChecks {
  std::function<std::optional<std::string>(const std::string& url)> webhook_url;
  std::function<std::optional<std::string>(const std::string& program)> program;
  std::function<std::optional<std::string>(const std::string& ca_file)> ca_file;
};

class Receivers {
 public:
  // The receivers of a file's text, or its fault: "MESSAGE at line L column C".
  [[nodiscard]] static std::expected<Receivers, std::string> parse(std::string_view text, const ReceiverChecks& checks);

  [[nodiscard]] const std::vector<ReceiverSpec>& all() const { return receivers_; }
  [[nodiscard]] std::vector<ReceiverSpec>& all() { return receivers_; }
  [[nodiscard]] const ReceiverSpec* find(std::string_view name) const;
  // The routes that take a notice, in order: those that match up to the first that does not
  // continue, or the default.
  [[nodiscard]] std::vector<Routing> route(const NoticeFacts& notice) const;
  // Whether silence is told of every component with a heartbeat source ("silence_for": "all",
  // the default), or only of those with an enabled rule ("rules").
  [[nodiscard]] bool silence_for_all() const { return silence_for_ == velkin_contracts::SilenceFor::All; }
  // Whether a dependency's outage being told, or its maintenance, holds its dependents' notices
  // ("inhibit": "dependencies", the default), or not ("none").
  [[nodiscard]] bool inhibit_by_dependencies() const { return inhibit_ == velkin_contracts::Inhibit::Dependencies; }
  // Whether both route every notice alike.
  [[nodiscard]] bool same_routes(const Receivers& other) const {
    return routes_ == other.routes_ && fallback_ == other.fallback_ && top_ == other.top_ &&
           silence_for_ == other.silence_for_ && inhibit_ == other.inhibit_;
  }

  // How a route tells; each unset: the top's, else the default.
  struct Telling {
    std::optional<std::chrono::seconds> repeat_every, resolve_after, group_wait;
    std::optional<RepeatWhile> repeat_while;
    std::optional<GroupBy> group_by;
    bool operator==(const Telling&) const = default;
  };
  struct Route {
    std::vector<std::string> components;  // name globs; none: any
    std::map<std::string, std::string> labels;  // each the component's; none: any
    std::vector<NoticeKind> kinds;        // none: any
    std::optional<std::size_t> target;    // a position in kTargetVariants
    std::optional<std::string> reference;
    std::vector<velkin_contracts::IncidentSeverity> severities;  // none: any
    std::vector<std::string> receivers;
    bool go_on = false;  // "continue"
    Telling telling;
    bool operator==(const Route&) const = default;
  };

 private:
  [[nodiscard]] Routing routing(const Route& route, std::size_t position) const;

  std::vector<ReceiverSpec> receivers_;
  std::vector<Route> routes_;
  std::optional<Route> fallback_;  // the default: its receivers and telling only
  Telling top_;
  velkin_contracts::SilenceFor silence_for_ = velkin_contracts::SilenceFor::All;
  velkin_contracts::Inhibit inhibit_ = velkin_contracts::Inhibit::Dependencies;
};

}  // namespace velkin_notice_policy
