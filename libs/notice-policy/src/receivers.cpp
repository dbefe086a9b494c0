/*
 * Parses the receivers file and routes a notice's facts to routings. The file is a JSON object of
 * receivers, routes, a default route, top-level telling fields, `silence_for` and `inhibit`.
 * Parsing is a single pass with the Reader: receiver names used by routes are noted with their
 * offsets and checked only once the whole document is read, so routes may come before receivers.
 * `route` tries the routes in order, stopping at the first match that does not continue, and falls
 * back to the default when none matched. `routing` fills each telling field from the route, then
 * the top level, then a built-in default.
 */
#include "velkin_notice_policy/receivers.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "brask_contracts/json/reader.hpp"
#include "brask_error/try.hpp"
#include "velkin_command_line/duration.hpp"
#include "velkin_contracts/details_json.hpp"
#include "velkin_contracts/notify_targets.hpp"

namespace velkin_notice_policy {

using brask_contracts::json::Error;
using brask_contracts::json::Kind;
using brask_contracts::json::Reader;
using namespace velkin_contracts;

namespace {

template <class T>
using Result = std::expected<T, Error>;

// Reported by whichever of the two fields is read second.
constexpr const char* kEitherKind = "a receiver is either a \"webhook\" or a \"command\", not both";

Result<std::string> text(Reader& r) {
  if (TRY(r.peek_kind()) != Kind::String) return r.fail_at_next("expected a string");
  return std::string(TRY(r.read_string()));
}

Result<std::vector<std::string>> texts(Reader& r) {
  if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of strings");
  TRY_VOID(r.begin_array());
  std::vector<std::string> out;
  while (TRY(r.next_element())) out.push_back(TRY(text(r)));
  return out;
}

// A list of receiver names, each noted with the offset just after it, to be checked once all
// receivers are known.
Result<std::vector<std::string>> receiver_names(Reader& r, std::vector<std::pair<std::size_t, std::string>>& named) {
  if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of receiver names");
  TRY_VOID(r.begin_array());
  std::vector<std::string> names;
  while (TRY(r.next_element())) {
    names.push_back(TRY(text(r)));
    // The offset just after the name, so an unknown name is reported where it stands.
    named.emplace_back(r.offset(), names.back());
  }
  return names;
}

// A text form of the enumeration E.
template <class E>
Result<E> word(Reader& r) {
  const std::string value = TRY(text(r));
  const auto found = from_text<E>(value);
  if (!found) return r.fail(unknown_variant_message<E>(value));
  return *found;
}

// One of the fields of how a route tells, if `key` names one: durations such as "90s", "15m"
// or "2h", and choices.
Result<bool> telling_field(Reader& r, std::string_view key, Receivers::Telling& telling) {
  // Parsed with parse_duration and checked against inclusive bounds in seconds; unreadable or
  // out-of-range text fails with `what`.
  const auto duration = [&](std::int64_t least, std::int64_t most, const char* what) -> Result<std::chrono::seconds> {
    const std::string value = TRY(text(r));
    const auto seconds = velkin_command_line::parse_duration(value);
    if (!seconds || *seconds < least || *seconds > most) return r.fail(what);
    return std::chrono::seconds(*seconds);
  };
  if (key == "repeat_every") {
    // 30 * 86400 = 2592000 seconds, thirty days.
    telling.repeat_every = TRY(duration(1, 30 * 86400, "repeat_every is a duration from 1s to 30d, such as \"15m\""));
  } else if (key == "resolve_after") {
    telling.resolve_after = TRY(duration(0, 86400, "resolve_after is a duration from 0s to 1d, such as \"60s\""));
  } else if (key == "group_wait") {
    telling.group_wait = TRY(duration(0, 3600, "group_wait is a duration from 0s to 1h, such as \"10s\""));
  } else if (key == "repeat_while") {
    telling.repeat_while = TRY(word<RepeatWhile>(r));
  } else if (key == "group_by") {
    telling.group_by = TRY(word<GroupBy>(r));
  } else {
    // False lets the caller report the key as an unknown field.
    return false;
  }
  return true;
}

// A route; the default one takes no matchers, as it takes whatever no route took.
Result<Receivers::Route> route_of(Reader& r, std::vector<std::pair<std::size_t, std::string>>& named, bool fallback) {
  Receivers::Route route;
  // Only the default route may be a bare list of receiver names.
  if (fallback && TRY(r.peek_kind()) == Kind::Array) {
    route.receivers = TRY(receiver_names(r, named));
    return route;
  }
  if (TRY(r.peek_kind()) != Kind::Object) {
    return r.fail_at_next(fallback ? "expected a list of receiver names or a route object" : "expected a route object");
  }
  TRY_VOID(r.begin_object());
  bool has_receivers = false;
  while (const auto field = TRY(r.next_key())) {
    const bool matcher = *field == "components" || *field == "labels" || *field == "kinds" || *field == "target" || *field == "reference" ||
                         *field == "severity" || *field == "continue";
    // The default route rejects every matcher, including `continue`.
    if (fallback && matcher) return r.fail("the default route takes every notice: it has no `" + std::string(*field) + "`");
    if (*field == "components") {
      route.components = TRY(texts(r));
    } else if (*field == "labels") {
      route.labels = TRY(velkin_contracts::read_labels(r));
    } else if (*field == "kinds") {
      if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of kinds");
      TRY_VOID(r.begin_array());
      while (TRY(r.next_element())) route.kinds.push_back(TRY(word<NoticeKind>(r)));
    } else if (*field == "target") {
      const std::string tag = TRY(text(r));
      route.target = variant_tagged(tag);
      if (!route.target) return r.fail(unknown_variant_message(tag, target_tags_one_of()));
    } else if (*field == "reference") {
      route.reference = TRY(text(r));
    } else if (*field == "severity") {
      // Either a single severity word or a list of them; with a single word the loop runs once.
      const bool list = TRY(r.peek_kind()) == Kind::Array;
      if (list) TRY_VOID(r.begin_array());
      while (!list || TRY(r.next_element())) {
        route.severities.push_back(TRY(word<IncidentSeverity>(r)));
        if (!list) break;
      }
    } else if (*field == "continue") {
      if (TRY(r.peek_kind()) != Kind::Boolean) return r.fail_at_next("expected true or false");
      route.go_on = TRY(r.read_bool());
    } else if (*field == "receivers") {
      route.receivers = TRY(receiver_names(r, named));
      // An empty list still counts as given.
      has_receivers = true;
    } else if (!TRY(telling_field(r, *field, route.telling))) {
      return r.fail("unknown field `" + std::string(*field) + "`");
    }
  }
  if (!has_receivers) return r.fail("missing field `receivers`");
  // A reference without a target is rejected only after every field is read, so field order does
  // not matter.
  if (route.reference && !route.target) return r.fail("a `reference` goes with a `target`");
  return route;
}

Result<ReceiverSpec> receiver_of(Reader& r, std::string name, const ReceiverChecks& checks) {
  // Starts as a webhook with the default timeout; the fields read later replace these.
  ReceiverSpec config{std::move(name), Webhook{}, kReceiverTimeout};
  if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected a receiver object");
  TRY_VOID(r.begin_object());
  bool webhook = false, command = false;
  std::optional<std::string> secret_file, ca_file;
  while (const auto field = TRY(r.next_key())) {
    if (*field == "webhook") {
      std::string url = TRY(text(r));
      // The URL is checked before the conflict with `command`, so a bad URL is reported first.
      if (const auto wrong = checks.webhook_url(url)) return r.fail(*wrong);
      if (command) return r.fail(kEitherKind);
      config.how = Webhook{std::move(url), std::nullopt, std::nullopt, std::nullopt};
      webhook = true;
    } else if (*field == "command") {
      std::vector<std::string> argv = TRY(texts(r));
      if (argv.empty()) return r.fail("a command names at least a program");
      if (webhook) return r.fail(kEitherKind);
      // Only the program, the list's first element, is checked.
      if (const auto wrong = checks.program(argv.front())) return r.fail(*wrong);
      config.how = Command{std::move(argv)};
      command = true;
    } else if (*field == "secret_file") {
      secret_file = TRY(text(r));
    } else if (*field == "ca_file") {
      ca_file = TRY(text(r));
      // Checked as soon as it is read; a `ca_file` given with a command is rejected after all
      // fields are read.
      if (const auto wrong = checks.ca_file(*ca_file)) return r.fail(*wrong);
    } else if (*field == "timeout_seconds") {
      if (TRY(r.peek_kind()) != Kind::Number) return r.fail_at_next("expected a whole number");
      const auto number = TRY(r.read_number());
      // A number that is not whole becomes 0 and fails the range check; for example "1.5" is
      // rejected.
      const long seconds = number.integer ? std::strtol(std::string(number.text).c_str(), nullptr, 10) : 0;
      if (seconds < 1 || seconds > 3600) return r.fail("timeout_seconds is a whole number from 1 to 3600");
      config.timeout = std::chrono::seconds(seconds);
    } else {
      return r.fail("unknown field `" + std::string(*field) + "`");
    }
  }
  if (!webhook && !command) return r.fail("a receiver is a \"webhook\" or a \"command\"");
  // Attached only after all fields are read, since they may come before `webhook`.
  if (auto* hook = std::get_if<Webhook>(&config.how)) {
    hook->secret_file = std::move(secret_file);
    hook->ca_file = std::move(ca_file);
  } else if (ca_file) {
    return r.fail("a ca_file is for a webhook");
  }
  return config;
}

// Every matcher the route gives must hold; a matcher left empty or unset holds for any notice.
bool matches(const Receivers::Route& route, const NoticeFacts& notice) {
  const std::string name(notice.component);
  if (!route.components.empty() && std::none_of(route.components.begin(), route.components.end(), [&](const std::string& glob) {
        // A shell glob against the component's name, with no flags; for example "db-*" takes
        // "db-main".
        return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
      })) {
    return false;
  }
  if (!route.labels.empty()) {
    // Labels need the notice's details: each listed key must be present with exactly that value.
    if (notice.details == nullptr) return false;
    for (const auto& [key, value] : route.labels) {
      const auto label = notice.details->labels.find(key);
      if (label == notice.details->labels.end() || label->second != value) return false;
    }
  }
  if (!route.kinds.empty() && std::find(route.kinds.begin(), route.kinds.end(), notice.kind) == route.kinds.end()) {
    return false;
  }
  // Holds if any of the notice's targets has the route's variant and, when the route gives a
  // reference, that reference too.
  if (route.target && std::none_of(notice.targets.begin(), notice.targets.end(), [&](const NotifyTarget* t) {
        return variant_of(*t) == *route.target && (!route.reference || reference_of(*t) == route.reference);
      })) {
    return false;
  }
  // Holds if any of the notice's severities is in the route's list.
  return route.severities.empty() ||
         std::any_of(notice.severities.begin(), notice.severities.end(), [&](IncidentSeverity s) {
           return std::find(route.severities.begin(), route.severities.end(), s) != route.severities.end();
         });
}

}  // namespace

std::expected<Receivers, std::string> Receivers::parse(std::string_view content, const ReceiverChecks& checks) {
  Receivers out;
  std::vector<std::pair<std::size_t, std::string>> named;  // receiver names used, where
  Reader r(content);
  auto parse = [&]() -> Result<void> {
    if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected an object");
    TRY_VOID(r.begin_object());
    while (const auto key = TRY(r.next_key())) {
      if (*key == "receivers") {
        if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected an object of receivers");
        TRY_VOID(r.begin_object());
        while (const auto name = TRY(r.next_key())) {
          // Names are checked against receivers already read, so the second of two equal names
          // fails.
          if (out.find(*name) != nullptr) return r.fail("duplicate receiver `" + std::string(*name) + "`");
          out.receivers_.push_back(TRY(receiver_of(r, std::string(*name), checks)));
        }
      } else if (*key == "routes") {
        if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of routes");
        TRY_VOID(r.begin_array());
        while (TRY(r.next_element())) out.routes_.push_back(TRY(route_of(r, named, false)));
      } else if (*key == "default") {
        // A second `default` replaces the first.
        out.fallback_ = TRY(route_of(r, named, true));
      } else if (*key == "silence_for") {
        out.silence_for_ = TRY(word<SilenceFor>(r));
      } else if (*key == "inhibit") {
        out.inhibit_ = TRY(word<velkin_contracts::Inhibit>(r));
      } else if (!TRY(telling_field(r, *key, out.top_))) {
        return r.fail("unknown field `" + std::string(*key) + "`");
      }
    }
    // Fails on anything after the top-level object.
    TRY_VOID(r.finish());
    // Checked only now, so a route may name a receiver defined later in the file; the error is
    // placed just after the name.
    for (const auto& [at, name] : named) {
      if (out.find(name) == nullptr) return Reader(content, at).fail("unknown receiver `" + name + "`");
    }
    // Placed at the document's first character.
    if (out.receivers_.empty()) return Reader(content, 1).fail("no receiver: alerts would go nowhere");
    if (!out.fallback_) return Reader(content, 1).fail("no `default` route: a notice that no route takes would go nowhere");
    return {};
  };
  // The error is rendered against the content, with its position.
  if (auto parsed = parse(); !parsed) return std::unexpected(brask_contracts::json::describe(content, parsed.error()));
  return out;
}

// A linear search; the first receiver with that name.
const ReceiverSpec* Receivers::find(std::string_view name) const {
  for (const auto& r : receivers_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

Routing Receivers::routing(const Route& route, std::size_t position) const {
  Routing out;
  for (const auto& name : route.receivers) out.receivers.push_back(find(name));
  const Telling& t = route.telling;
  // Without `value_or`, the route's value falls through to the top-level one as it stands, with no
  // built-in default.
  out.repeat_every = t.repeat_every ? t.repeat_every : top_.repeat_every;
  // Example: a route giving none and a top level giving `resolve_after` "5m" get 300 seconds;
  // `group_by` unset everywhere gives None.
  out.repeat_while = t.repeat_while.value_or(top_.repeat_while.value_or(RepeatWhile::Unacknowledged));
  out.resolve_after = t.resolve_after.value_or(top_.resolve_after.value_or(kResolveAfter));
  out.group_by = t.group_by.value_or(top_.group_by.value_or(GroupBy::None));
  out.group_wait = t.group_wait.value_or(top_.group_wait.value_or(kGroupWait));
  // The default route's index is `routes_.size()`, one past the last route, which keeps its group
  // keys apart.
  out.route = position;
  return out;
}

std::vector<Routing> Receivers::route(const NoticeFacts& notice) const {
  std::vector<Routing> taken;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (!matches(routes_[i], notice)) continue;
    taken.push_back(routing(routes_[i], i));
    // A matching route without `continue` ends the search here.
    if (!routes_[i].go_on) return taken;
  }
  // The default route is used only when no route took the notice; `fallback_` is always set after
  // a successful parse.
  if (taken.empty()) taken.push_back(routing(*fallback_, routes_.size()));
  return taken;
}

}  // namespace velkin_notice_policy
