#include "receivers.hpp"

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

// One of the lifecycle's fields, if `key` names one: a duration such as "90s", "15m" or "2h", or
// "unacknowledged" or "always".
Result<bool> lifecycle_field(Reader& r, std::string_view key, Receivers::Lifecycle& lifecycle) {
  const auto duration = [&](std::int64_t least, std::int64_t most, const char* what) -> Result<std::chrono::seconds> {
    const std::string value = TRY(text(r));
    const auto seconds = velkin_command_line::parse_duration(value);
    if (!seconds || *seconds < least || *seconds > most) return r.fail(what);
    return std::chrono::seconds(*seconds);
  };
  if (key == "repeat_every") {
    lifecycle.repeat_every = TRY(duration(1, 30 * 86400, "repeat_every is a duration from 1s to 30d, such as \"15m\""));
  } else if (key == "resolve_after") {
    lifecycle.resolve_after = TRY(duration(0, 86400, "resolve_after is a duration from 0s to 1d, such as \"60s\""));
  } else if (key == "repeat_while") {
    const std::string value = TRY(text(r));
    if (value != "unacknowledged" && value != "always") {
      return r.fail("repeat_while is \"unacknowledged\" or \"always\"");
    }
    lifecycle.repeat_while = value == "always" ? RepeatWhile::Always : RepeatWhile::Unacknowledged;
  } else {
    return false;
  }
  return true;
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
        while (TRY(r.next_element())) {
          Route route;
          if (TRY(r.peek_kind()) != Kind::Object) return r.fail_at_next("expected a route object");
          TRY_VOID(r.begin_object());
          while (const auto field = TRY(r.next_key())) {
            if (*field == "target") {
              route.target = TRY(text(r));
              if (std::find(std::begin(kTargets), std::end(kTargets), route.target) == std::end(kTargets)) {
                return r.fail(unknown_variant_message(route.target, one_of(kTargets, std::size(kTargets))));
              }
            } else if (*field == "reference") {
              route.reference = TRY(text(r));
            } else if (*field == "receivers") {
              route.receivers = TRY(receiver_names(r, named));
            } else if (!TRY(lifecycle_field(r, *field, route.lifecycle))) {
              return r.fail("unknown field `" + std::string(*field) + "`");
            }
          }
          if (route.target.empty()) return r.fail("missing field `target`");
          out.routes_.push_back(std::move(route));
        }
      } else if (*key == "default") {
        out.fallback_ = TRY(receiver_names(r, named));
      } else if (!TRY(lifecycle_field(r, *key, out.lifecycle_))) {
        return r.fail("unknown field `" + std::string(*key) + "`");
      }
    }
    TRY_VOID(r.finish());
    for (const auto& [at, name] : named) {
      if (out.find(name) == nullptr) return Reader(*content, at).fail("unknown receiver `" + name + "`");
    }
    // Placed at the document's first character.
    if (out.receivers_.empty()) return Reader(*content, 1).fail("no receiver: alerts would go nowhere");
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

Routing Receivers::route(const NotifyTarget& target) const {
  const std::string_view variant = kTargets[target.index()];
  const std::optional<std::string> reference = std::visit(
      [](const auto& t) -> std::optional<std::string> {
        if constexpr (requires { t.template_reference; }) return t.template_reference;
        if constexpr (requires { t.endpoint_reference; }) return t.endpoint_reference;
        if constexpr (requires { t.secret_reference; }) return t.secret_reference;
        return std::nullopt;
      },
      target);
  const std::vector<std::string>* names = &fallback_;
  const Lifecycle* lifecycle = &lifecycle_;
  for (const Route& route : routes_) {
    if (route.target == variant && (!route.reference || route.reference == reference)) {
      names = &route.receivers;
      lifecycle = &route.lifecycle;
      break;
    }
  }
  Routing routing;
  for (const auto& name : *names) routing.receivers.push_back(find(name));
  routing.repeat_every = lifecycle->repeat_every ? lifecycle->repeat_every : lifecycle_.repeat_every;
  routing.repeat_while = lifecycle->repeat_while.value_or(lifecycle_.repeat_while.value_or(RepeatWhile::Unacknowledged));
  routing.resolve_after = lifecycle->resolve_after.value_or(lifecycle_.resolve_after.value_or(kResolveAfter));
  return routing;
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
