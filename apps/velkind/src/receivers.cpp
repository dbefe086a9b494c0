#include "receivers.hpp"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "brask_contracts/json/reader.hpp"
#include "brask_error/try.hpp"
#include "command.hpp"
#include "velkin_command_line/duration.hpp"
#include "webhook.hpp"
#include "velkin_state_store/os_error.hpp"

namespace velkind {

using brask_contracts::json::Error;
using brask_contracts::json::Kind;
using brask_contracts::json::Reader;
using namespace velkin_contracts;

namespace {

template <class T>
using Result = std::expected<T, Error>;

constexpr std::string_view kTargets[] = {"keldesk_notification", "quillon_task", "ferrow_signed_webhook",
                                         "smtp_by_reference"};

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
    named.emplace_back(r.offset(), names.back());
  }
  return names;
}

constexpr std::string_view kKinds[] = {"firing", "repeat", "resolved", "silent", "back"};
constexpr std::string_view kGroupBy[] = {"none", "component", "rule", "dependency_root"};

// A text that must be one of `choices`; its position among them.
template <std::size_t N>
Result<std::size_t> choice(Reader& r, const std::string_view (&choices)[N]) {
  const std::string value = TRY(text(r));
  const auto at = std::find(std::begin(choices), std::end(choices), value);
  if (at == std::end(choices)) return r.fail(unknown_variant_message(value, one_of(choices, N)));
  return static_cast<std::size_t>(at - std::begin(choices));
}

// One of the fields of how a route tells, if `key` names one: durations such as "90s", "15m"
// or "2h", and choices.
Result<bool> telling_field(Reader& r, std::string_view key, Receivers::Telling& telling) {
  const auto duration = [&](std::int64_t least, std::int64_t most, const char* what) -> Result<std::chrono::seconds> {
    const std::string value = TRY(text(r));
    const auto seconds = velkin_command_line::parse_duration(value);
    if (!seconds || *seconds < least || *seconds > most) return r.fail(what);
    return std::chrono::seconds(*seconds);
  };
  if (key == "repeat_every") {
    telling.repeat_every = TRY(duration(1, 30 * 86400, "repeat_every is a duration from 1s to 30d, such as \"15m\""));
  } else if (key == "resolve_after") {
    telling.resolve_after = TRY(duration(0, 86400, "resolve_after is a duration from 0s to 1d, such as \"60s\""));
  } else if (key == "group_wait") {
    telling.group_wait = TRY(duration(0, 3600, "group_wait is a duration from 0s to 1h, such as \"10s\""));
  } else if (key == "repeat_while") {
    constexpr std::string_view kWhile[] = {"unacknowledged", "always"};
    telling.repeat_while = TRY(choice(r, kWhile)) == 0 ? RepeatWhile::Unacknowledged : RepeatWhile::Always;
  } else if (key == "group_by") {
    telling.group_by = static_cast<GroupBy>(TRY(choice(r, kGroupBy)));
  } else {
    return false;
  }
  return true;
}

// A route; the default one takes no matchers, as it takes whatever no route took.
Result<Receivers::Route> route_of(Reader& r, std::vector<std::pair<std::size_t, std::string>>& named, bool fallback) {
  Receivers::Route route;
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
    const bool matcher = *field == "components" || *field == "kinds" || *field == "target" || *field == "reference" ||
                         *field == "severity" || *field == "continue";
    if (fallback && matcher) return r.fail("the default route takes every notice: it has no `" + std::string(*field) + "`");
    if (*field == "components") {
      route.components = TRY(texts(r));
    } else if (*field == "kinds") {
      if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of kinds");
      TRY_VOID(r.begin_array());
      while (TRY(r.next_element())) route.kinds.emplace_back(kKinds[TRY(choice(r, kKinds))]);
    } else if (*field == "target") {
      route.target = kTargets[TRY(choice(r, kTargets))];
    } else if (*field == "reference") {
      route.reference = TRY(text(r));
    } else if (*field == "severity") {
      const bool list = TRY(r.peek_kind()) == Kind::Array;
      if (list) TRY_VOID(r.begin_array());
      while (!list || TRY(r.next_element())) {
        const std::string value = TRY(text(r));
        const auto severity = from_text<IncidentSeverity>(value);
        if (!severity) return r.fail(unknown_variant_message<IncidentSeverity>(value));
        route.severities.push_back(*severity);
        if (!list) break;
      }
    } else if (*field == "continue") {
      if (TRY(r.peek_kind()) != Kind::Boolean) return r.fail_at_next("expected true or false");
      route.go_on = TRY(r.read_bool());
    } else if (*field == "receivers") {
      route.receivers = TRY(receiver_names(r, named));
      has_receivers = true;
    } else if (!TRY(telling_field(r, *field, route.telling))) {
      return r.fail("unknown field `" + std::string(*field) + "`");
    }
  }
  if (!has_receivers) return r.fail("missing field `receivers`");
  if (route.reference && !route.target) return r.fail("a `reference` goes with a `target`");
  return route;
}

std::expected<std::string, std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + velkin_state_store::os_error(errno));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A secret file's content, without surrounding blanks.
std::expected<std::string, std::string> secret_of(const std::string& path) {
  auto content = file_text(path);
  if (!content) return content;
  const auto first = content->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::unexpected(path + " holds no secret");
  return content->substr(first, content->find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::expected<Receivers, std::string> Receivers::load(const std::string& path) {
  auto content = file_text(path);
  if (!content) return std::unexpected(std::move(content).error());
  Receivers out;
  std::vector<std::pair<std::size_t, std::string>> named;  // receiver names used, where
  std::vector<std::pair<std::size_t, std::string>> secrets;  // secret files, for which receiver
  Reader r(*content);
  auto parse = [&]() -> Result<void> {
    if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected an object");
    TRY_VOID(r.begin_object());
    while (const auto key = TRY(r.next_key())) {
      if (*key == "receivers") {
        if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected an object of receivers");
        TRY_VOID(r.begin_object());
        while (const auto name = TRY(r.next_key())) {
          ReceiverSpec config{std::string(*name), Webhook{}, std::chrono::seconds(10)};
          if (out.find(config.name) != nullptr) return r.fail("duplicate receiver `" + config.name + "`");
          if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected a receiver object");
          TRY_VOID(r.begin_object());
          bool webhook = false, command = false;
          std::optional<std::string> ca_file;
          while (const auto field = TRY(r.next_key())) {
            if (*field == "webhook") {
              std::string url = TRY(text(r));
              if (!parse_url(url)) return r.fail("a webhook's URL is an http:// or https:// URL with a host");
              if (command) return r.fail(kEitherKind);
              config.how = Webhook{std::move(url), std::nullopt, std::nullopt};
              webhook = true;
            } else if (*field == "command") {
              std::vector<std::string> argv = TRY(texts(r));
              if (argv.empty()) return r.fail("a command names at least a program");
              if (webhook) return r.fail(kEitherKind);
              if (program_path(argv.front()).empty()) {
                return r.fail("no program `" + argv.front() + "` (a path, or a name found in PATH)");
              }
              config.how = Command{std::move(argv)};
              command = true;
            } else if (*field == "secret_file") {
              secrets.emplace_back(out.receivers_.size(), TRY(text(r)));
            } else if (*field == "ca_file") {
              ca_file = TRY(text(r));
              if (::access(ca_file->c_str(), R_OK) != 0) {
                return r.fail("the CA file " + *ca_file + " cannot be read: " + velkin_state_store::os_error(errno));
              }
            } else if (*field == "timeout_seconds") {
              if (TRY(r.peek_kind()) != Kind::Number) return r.fail_at_next("expected a whole number");
              const auto number = TRY(r.read_number());
              const long seconds = number.integer ? std::strtol(std::string(number.text).c_str(), nullptr, 10) : 0;
              if (seconds < 1 || seconds > 3600) return r.fail("timeout_seconds is a whole number from 1 to 3600");
              config.timeout = std::chrono::seconds(seconds);
            } else {
              return r.fail("unknown field `" + std::string(*field) + "`");
            }
          }
          if (!webhook && !command) return r.fail("a receiver is a \"webhook\" or a \"command\"");
          if (ca_file) {
            if (command) return r.fail("a ca_file is for a webhook");
            std::get<Webhook>(config.how).ca_file = std::move(ca_file);
          }
          out.receivers_.push_back(std::move(config));
        }
      } else if (*key == "routes") {
        if (TRY(r.peek_kind()) != Kind::Array) return r.fail_at_next("expected a list of routes");
        TRY_VOID(r.begin_array());
        while (TRY(r.next_element())) out.routes_.push_back(TRY(route_of(r, named, false)));
      } else if (*key == "default") {
        out.fallback_ = TRY(route_of(r, named, true));
      } else if (*key == "silence_for") {
        constexpr std::string_view kSilenceFor[] = {"all", "rules"};
        out.silence_for_all_ = TRY(choice(r, kSilenceFor)) == 0;
      } else if (!TRY(telling_field(r, *key, out.top_))) {
        return r.fail("unknown field `" + std::string(*key) + "`");
      }
    }
    TRY_VOID(r.finish());
    for (const auto& [at, name] : named) {
      if (out.find(name) == nullptr) return Reader(*content, at).fail("unknown receiver `" + name + "`");
    }
    // Placed at the document's first character.
    if (out.receivers_.empty()) return Reader(*content, 1).fail("no receiver: alerts would go nowhere");
    if (!out.fallback_) {
      return Reader(*content, 1).fail("no `default` route: a notice that no route takes would go nowhere");
    }
    return {};
  };
  if (auto parsed = parse(); !parsed) {
    return std::unexpected(path + ": " + brask_contracts::json::describe(*content, parsed.error()));
  }
  for (const auto& [index, file] : secrets) {
    auto secret = secret_of(file);
    if (!secret) return std::unexpected(std::move(secret).error());
    if (auto* hook = std::get_if<Webhook>(&out.receivers_[index].how)) hook->secret = std::move(*secret);
  }
  return out;
}

const ReceiverSpec* Receivers::find(std::string_view name) const {
  for (const auto& r : receivers_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

namespace {

std::optional<std::string> reference_of(const NotifyTarget& target) {
  return std::visit(
      [](const auto& t) -> std::optional<std::string> {
        if constexpr (requires { t.template_reference; }) return t.template_reference;
        if constexpr (requires { t.endpoint_reference; }) return t.endpoint_reference;
        if constexpr (requires { t.secret_reference; }) return t.secret_reference;
        return std::nullopt;
      },
      target);
}

bool matches(const Receivers::Route& route, const NoticeFacts& notice) {
  const std::string name(notice.component);
  if (!route.components.empty() && std::none_of(route.components.begin(), route.components.end(), [&](const std::string& glob) {
        return ::fnmatch(glob.c_str(), name.c_str(), 0) == 0;
      })) {
    return false;
  }
  if (!route.kinds.empty() && std::find(route.kinds.begin(), route.kinds.end(), notice.kind) == route.kinds.end()) {
    return false;
  }
  if (route.target && std::none_of(notice.targets.begin(), notice.targets.end(), [&](const NotifyTarget* t) {
        return kTargets[t->index()] == *route.target && (!route.reference || reference_of(*t) == route.reference);
      })) {
    return false;
  }
  return route.severities.empty() ||
         std::any_of(notice.severities.begin(), notice.severities.end(), [&](IncidentSeverity s) {
           return std::find(route.severities.begin(), route.severities.end(), s) != route.severities.end();
         });
}

}  // namespace

Routing Receivers::routing(const Route& route, std::size_t position) const {
  Routing out;
  for (const auto& name : route.receivers) out.receivers.push_back(find(name));
  const Telling& t = route.telling;
  out.repeat_every = t.repeat_every ? t.repeat_every : top_.repeat_every;
  out.repeat_while = t.repeat_while.value_or(top_.repeat_while.value_or(RepeatWhile::Unacknowledged));
  out.resolve_after = t.resolve_after.value_or(top_.resolve_after.value_or(kResolveAfter));
  out.group_by = t.group_by.value_or(top_.group_by.value_or(GroupBy::None));
  out.group_wait = t.group_wait.value_or(top_.group_wait.value_or(kGroupWait));
  out.route = position;
  return out;
}

std::vector<Routing> Receivers::route(const NoticeFacts& notice) const {
  std::vector<Routing> taken;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (!matches(routes_[i], notice)) continue;
    taken.push_back(routing(routes_[i], i));
    if (!routes_[i].go_on) return taken;
  }
  if (taken.empty()) taken.push_back(routing(*fallback_, routes_.size()));
  return taken;
}

ReceiversInForce::Changes ReceiversInForce::replace(Receivers receivers) {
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
  changes.routes = !current_->same_routes(*fresh);
  current_ = std::move(fresh);
  return changes;
}

}  // namespace velkind
