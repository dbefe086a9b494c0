#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "brask_contracts/debug_quoted.hpp"
#include "brask_contracts/json/reader.hpp"
#include "brask_error/try.hpp"
#include "velkin_contracts/state_json.hpp"

namespace velkin_contracts {
namespace {

using brask_contracts::json::Error;
using brask_contracts::json::Kind;
using brask_contracts::json::Reader;

template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> invalid_type(Reader& r, std::string_view expected) {
  auto found = r.describe_value();
  if (!found) return std::unexpected(std::move(found).error());
  return r.fail("invalid type: " + *found + ", expected " + std::string(expected));
}

// Fails unless the next value is of `kind`; the message describes what was found instead.
Result<void> expect_kind(Reader& r, Kind kind, std::string_view expected) {
  const Kind found = TRY(r.peek_kind());
  if (found != kind) return invalid_type(r, expected);
  return {};
}

Result<std::string_view> read_text_view(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::String, "a string"));
  return r.read_string();
}

Result<std::string> read_text(Reader& r) { return std::string(TRY(read_text_view(r))); }

Result<bool> read_boolean(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::Boolean, "a boolean"));
  return r.read_bool();
}

template <class Int>
Result<Int> read_integer(Reader& r, std::string_view type_name) {
  if (TRY(r.peek_kind()) != Kind::Number) return invalid_type(r, type_name);
  const std::size_t start = r.offset();
  const auto number = TRY(r.read_number());
  if (!number.integer) {
    Reader again(r.input(), start);
    return invalid_type(again, type_name);
  }
  // -0 is an integer equal to 0, also where the type has no sign.
  if (number.text == "-0") return Int{0};
  Int value{};
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last) {
    return r.fail("invalid value: integer `" + std::string(number.text) + "`, expected " +
                  std::string(type_name));
  }
  return value;
}

template <class Tag>
Result<Id<Tag>> read_id(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::String, "a formatted UUID string"));
  const std::string_view text = TRY(r.read_string());
  auto id = Id<Tag>::from_str(text);
  if (!id) return r.fail("UUID parsing failed: " + id.error().message());
  return *id;
}

Result<Timestamp> read_time(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::String, "an RFC 3339 date-time string"));
  const std::string_view text = TRY(r.read_string());
  auto t = Timestamp::from_str(text);
  if (!t) return r.fail(t.error().message());
  // An instant before year 0000 has no RFC 3339 form and could not be written back readably.
  if (!t->has_rfc3339_form()) {
    return r.fail(brask_error::CoreError::validation("invalid RFC 3339 timestamp " +
                                                      brask_contracts::debug_quoted(text) +
                                                      ": year was not in range")
                      .message());
  }
  return *t;
}

Result<std::optional<Timestamp>> read_optional_time(Reader& r) {
  if (TRY(r.peek_kind()) == Kind::Null) {
    TRY_VOID(r.read_null());
    return std::nullopt;
  }
  return TRY(read_time(r));
}

Result<std::optional<std::string>> read_optional_text(Reader& r) {
  if (TRY(r.peek_kind()) == Kind::Null) {
    TRY_VOID(r.read_null());
    return std::nullopt;
  }
  return TRY(read_text(r));
}

template <class E>
Result<E> read_enum(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::String, "enum " + std::string(EnumTexts<E>::kTypeName)));
  const std::string_view text = TRY(r.read_string());
  if (auto value = from_text<E>(text)) return *value;
  return r.fail(unknown_variant_message<E>(text));
}

Result<Slug> read_slug(Reader& r) {
  auto slug = Slug::from(TRY(read_text(r)));
  if (!slug) return r.fail(slug.error().message());
  return std::move(*slug);
}

template <class Tag>
Result<std::set<Id<Tag>>> read_id_set(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
  std::set<Id<Tag>> ids;
  TRY_VOID(r.begin_array());
  while (TRY(r.next_element())) ids.insert(ids.end(), TRY(read_id<Tag>(r)));
  return ids;
}

Result<void> read_text_set(Reader& r, std::set<std::string>& texts) {
  TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
  TRY_VOID(r.begin_array());
  while (TRY(r.next_element())) texts.insert(texts.end(), TRY(read_text(r)));
  return {};
}

// The members of a record, written either as an object (by name, in any order, unknown
// members skipped) or as an array (every field in declaration order).
struct Field {
  std::string_view name;
  bool required = true;
};

class RecordFields {
 public:
  RecordFields(Reader& r, std::string_view record, std::span<const Field> fields)
      : r_(r), record_(record), fields_(fields) {}

  Result<void> begin() {
    const Kind kind = TRY(r_.peek_kind());
    if (kind == Kind::Object) return r_.begin_object();
    if (kind == Kind::Array) {
      positional_ = true;
      return r_.begin_array();
    }
    return invalid_type(r_, record_);
  }

  // The index of the next field present, or std::nullopt after the record's end.
  Result<std::optional<std::size_t>> next() {
    if (positional_) {
      if (next_index_ == fields_.size()) {
        TRY_VOID(r_.end_array());
        return std::nullopt;
      }
      if (!TRY(r_.next_element())) {
        return r_.fail("invalid length " + std::to_string(next_index_) + ", expected " +
                       std::string(record_) + " with " + std::to_string(fields_.size()) +
                       " elements");
      }
      return next_index_++;
    }
    while (const auto key = TRY(r_.next_key())) {
      const std::size_t index = find(*key);
      if (index == fields_.size()) {
        TRY_VOID(r_.skip_value());
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << index;
      if (seen_ & bit) return r_.fail("duplicate field `" + std::string(fields_[index].name) + "`");
      seen_ |= bit;
      next_index_ = index + 1;
      return index;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !(seen_ & (std::uint32_t{1} << i))) {
        return r_.fail("missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    return std::nullopt;
  }

 private:
  // Members usually come in declaration order, so the field after the last one is tried first.
  std::size_t find(std::string_view key) const {
    if (next_index_ < fields_.size() && fields_[next_index_].name == key) return next_index_;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    return fields_.size();
  }

  Reader& r_;
  std::string_view record_;
  std::span<const Field> fields_;
  bool positional_ = false;
  std::size_t next_index_ = 0;
  std::uint32_t seen_ = 0;
};

Result<NotifyTarget> read_target(Reader& r) {
  static constexpr std::string_view kTags[] = {"keldesk_notification", "quillon_task",
                                               "ferrow_signed_webhook", "smtp_by_reference"};
  static constexpr std::string_view kReferences[] = {"", "template_reference", "endpoint_reference",
                                                     "secret_reference"};
  static constexpr std::size_t kVariants = std::size(kTags);
  auto variant_of = [](std::string_view text) {
    return static_cast<std::size_t>(std::find(kTags, kTags + kVariants, text) - kTags);
  };
  TRY_VOID(expect_kind(r, Kind::Object, "internally tagged enum NotifyTarget"));
  TRY_VOID(r.begin_object());
  std::optional<std::string> tag;
  // Where each reference member's value starts, and how often it occurs; the tag, which may
  // come last, decides which one is read.
  std::size_t reference_at[4] = {0, 0, 0, 0};
  int reference_count[4] = {0, 0, 0, 0};
  while (const auto key = TRY(r.next_key())) {
    if (*key == "target") {
      if (tag) return r.fail("duplicate field `target`");
      TRY_VOID(expect_kind(r, Kind::String, "variant identifier"));
      tag = std::string(TRY(r.read_string()));
      if (variant_of(*tag) == kVariants) return r.fail(unknown_variant_message(*tag, one_of(kTags, kVariants)));
      continue;
    }
    for (std::size_t i = 1; i < 4; ++i) {
      if (*key == kReferences[i]) {
        reference_at[i] = r.offset();
        ++reference_count[i];
      }
    }
    TRY_VOID(r.skip_value());
  }
  if (!tag) return r.fail("missing field `target`");
  const std::size_t variant = variant_of(*tag);
  if (variant == 0) return KeldeskNotification{};
  const std::string field(kReferences[variant]);
  if (reference_count[variant] == 0) return r.fail("missing field `" + field + "`");
  if (reference_count[variant] > 1) return r.fail("duplicate field `" + field + "`");
  Reader value_reader(r.input(), reference_at[variant]);
  std::string reference = TRY(read_text(value_reader));
  switch (variant) {
    case 1: return QuillonTask{std::move(reference)};
    case 2: return FerrowSignedWebhook{std::move(reference)};
    default: return SmtpByReference{std::move(reference)};
  }
}

Result<TimelineEntry> read_timeline_entry(Reader& r) {
  static constexpr std::string_view kTuple = "a tuple of size 3";
  TRY_VOID(expect_kind(r, Kind::Array, kTuple));
  TRY_VOID(r.begin_array());
  TimelineEntry entry;
  for (int i = 0; i < 3; ++i) {
    if (!TRY(r.next_element())) {
      return r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kTuple));
    }
    switch (i) {
      case 0: entry.at = TRY(read_time(r)); break;
      case 1: entry.from = TRY(read_enum<IncidentStatus>(r)); break;
      default: entry.to = TRY(read_enum<IncidentStatus>(r)); break;
    }
  }
  TRY_VOID(r.end_array());
  return entry;
}

Result<void> read_component(Reader& r, VigilComponent& out) {
  static constexpr Field kFields[] = {
      {"contract_version"}, {"component_id"}, {"tenant_id"},      {"workspace_id"},
      {"product_id"},       {"name"},         {"component_type"}, {"region", false},
      {"status"},           {"dependencies"}, {"created_at"},     {"updated_at"}};
  VigilComponent& c = out;
  RecordFields fields(r, "struct VigilComponent", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: c.contract_version = TRY(read_integer<std::uint16_t>(r, "u16")); break;
      case 1: c.component_id = TRY(read_id<ComponentIdTag>(r)); break;
      case 2: c.tenant_id = TRY(read_id<brask_contracts::ids::TenantIdTag>(r)); break;
      case 3: c.workspace_id = TRY(read_id<brask_contracts::ids::WorkspaceIdTag>(r)); break;
      case 4: c.product_id = TRY(read_slug(r)); break;
      case 5: c.name = TRY(read_text(r)); break;
      case 6: c.component_type = TRY(read_enum<ComponentType>(r)); break;
      case 7: c.region = TRY(read_optional_text(r)); break;
      case 8: c.status = TRY(read_enum<ComponentStatus>(r)); break;
      case 9: c.dependencies = TRY(read_id_set<ComponentIdTag>(r)); break;
      case 10: c.created_at = TRY(read_time(r)); break;
      default: c.updated_at = TRY(read_time(r)); break;
    }
  }
  return {};
}

Result<void> read_source(Reader& r, HeartbeatSource& out) {
  static constexpr Field kFields[] = {{"source_id"},
                                      {"component_id"},
                                      {"expected_interval_seconds"},
                                      {"grace_period_seconds"},
                                      {"last_seen_at", false},
                                      {"last_sequence"}};
  HeartbeatSource& s = out;
  RecordFields fields(r, "struct HeartbeatSource", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: s.source_id = TRY(read_id<SourceIdTag>(r)); break;
      case 1: s.component_id = TRY(read_id<ComponentIdTag>(r)); break;
      case 2: s.expected_interval_seconds = TRY(read_integer<std::int64_t>(r, "i64")); break;
      case 3: s.grace_period_seconds = TRY(read_integer<std::int64_t>(r, "i64")); break;
      case 4: s.last_seen_at = TRY(read_optional_time(r)); break;
      default: s.last_sequence = TRY(read_integer<std::uint64_t>(r, "u64")); break;
    }
  }
  return {};
}

Result<void> read_incident(Reader& r, Incident& out) {
  static constexpr Field kFields[] = {
      {"incident_id"}, {"tenant_id"},  {"title"},
      {"severity"},    {"status"},     {"affected_components"},
      {"started_at"},  {"acknowledged_at", false}, {"resolved_at", false},
      {"summary_redacted"}, {"timeline"}};
  Incident& i = out;
  RecordFields fields(r, "struct Incident", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: i.incident_id = TRY(read_id<IncidentIdTag>(r)); break;
      case 1: i.tenant_id = TRY(read_id<brask_contracts::ids::TenantIdTag>(r)); break;
      case 2: i.title = TRY(read_text(r)); break;
      case 3: i.severity = TRY(read_enum<IncidentSeverity>(r)); break;
      case 4: i.status = TRY(read_enum<IncidentStatus>(r)); break;
      case 5: i.affected_components = TRY(read_id_set<ComponentIdTag>(r)); break;
      case 6: i.started_at = TRY(read_time(r)); break;
      case 7: i.acknowledged_at = TRY(read_optional_time(r)); break;
      case 8: i.resolved_at = TRY(read_optional_time(r)); break;
      case 9: i.summary_redacted = TRY(read_text(r)); break;
      default: {
        TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
        TRY_VOID(r.begin_array());
        i.timeline.clear();
        while (TRY(r.next_element())) i.timeline.push_back(TRY(read_timeline_entry(r)));
        break;
      }
    }
  }
  return {};
}

Result<void> read_rule(Reader& r, AlertRule& out) {
  static constexpr Field kFields[] = {{"rule_id"},    {"tenant_id"},  {"name"},
                                      {"enabled"},    {"component_id"}, {"trigger_at"},
                                      {"severity"},   {"cooldown_seconds"}, {"target"}};
  AlertRule& rule = out;
  RecordFields fields(r, "struct AlertRule", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: rule.rule_id = TRY(read_id<RuleIdTag>(r)); break;
      case 1: rule.tenant_id = TRY(read_id<brask_contracts::ids::TenantIdTag>(r)); break;
      case 2: rule.name = TRY(read_text(r)); break;
      case 3: rule.enabled = TRY(read_boolean(r)); break;
      case 4: rule.component_id = TRY(read_id<ComponentIdTag>(r)); break;
      case 5: rule.trigger_at = TRY(read_enum<ComponentStatus>(r)); break;
      case 6: rule.severity = TRY(read_enum<IncidentSeverity>(r)); break;
      case 7: rule.cooldown_seconds = TRY(read_integer<std::int64_t>(r, "i64")); break;
      default: rule.target = TRY(read_target(r)); break;
    }
  }
  return {};
}

Result<void> read_alert(Reader& r, AlertEvent& out) {
  static constexpr Field kFields[] = {{"alert_id"}, {"rule_id"},  {"component_id"}, {"status_seen"},
                                      {"severity"}, {"fired_at"}, {"target"},       {"acknowledged"}};
  AlertEvent& a = out;
  RecordFields fields(r, "struct AlertEvent", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: a.alert_id = TRY(read_id<AlertIdTag>(r)); break;
      case 1: a.rule_id = TRY(read_id<RuleIdTag>(r)); break;
      case 2: a.component_id = TRY(read_id<ComponentIdTag>(r)); break;
      case 3: a.status_seen = TRY(read_enum<ComponentStatus>(r)); break;
      case 4: a.severity = TRY(read_enum<IncidentSeverity>(r)); break;
      case 5: a.fired_at = TRY(read_time(r)); break;
      case 6: a.target = TRY(read_target(r)); break;
      default: a.acknowledged = TRY(read_boolean(r)); break;
    }
  }
  return {};
}

Result<void> read_window(Reader& r, MaintenanceWindow& out) {
  static constexpr Field kFields[] = {{"window_id"},           {"tenant_id"}, {"title"},
                                      {"affected_components"}, {"starts_at"}, {"ends_at"}};
  MaintenanceWindow& m = out;
  RecordFields fields(r, "struct MaintenanceWindow", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: m.window_id = TRY(read_id<WindowIdTag>(r)); break;
      case 1: m.tenant_id = TRY(read_id<brask_contracts::ids::TenantIdTag>(r)); break;
      case 2: m.title = TRY(read_text(r)); break;
      case 3: m.affected_components = TRY(read_id_set<ComponentIdTag>(r)); break;
      case 4: m.starts_at = TRY(read_time(r)); break;
      default: m.ends_at = TRY(read_time(r)); break;
    }
  }
  return {};
}

// A map keyed by identifier text; a later duplicate key replaces the earlier entry. Values are
// read straight into their node.
template <class Tag, class V, class ReadValue>
Result<std::map<Id<Tag>, V>> read_map(Reader& r, ReadValue read_value) {
  TRY_VOID(expect_kind(r, Kind::Object, "a map"));
  TRY_VOID(r.begin_object());
  std::map<Id<Tag>, V> map;
  while (const auto key = TRY(r.next_key())) {
    auto id = Id<Tag>::from_str(*key);
    if (!id) return r.fail("UUID parsing failed: " + id.error().message());
    typename std::map<Id<Tag>, V>::iterator it;
    if (map.empty() || map.rbegin()->first < *id) {
      it = map.emplace_hint(map.end(), *id, V{});
    } else {
      it = map.insert_or_assign(*id, V{}).first;
    }
    TRY_VOID(read_value(r, it->second));
  }
  return map;
}

template <class T, class ReadValue>
Result<std::vector<T>> read_list(Reader& r, ReadValue read_value) {
  TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
  TRY_VOID(r.begin_array());
  std::vector<T> list;
  while (TRY(r.next_element())) TRY_VOID(read_value(r, list.emplace_back()));
  return list;
}

Result<VigilState> read_document(Reader& r) {
  static constexpr Field kFields[] = {{"components"}, {"sources"}, {"metadata_allowlist"},
                                      {"incidents"},  {"rules"},   {"alerts"},
                                      {"windows"}};
  VigilState s;
  RecordFields fields(r, "struct VigilState", kFields);
  TRY_VOID(fields.begin());
  while (const auto field = TRY(fields.next())) {
    switch (*field) {
      case 0: s.components = TRY((read_map<ComponentIdTag, VigilComponent>(r, read_component))); break;
      case 1: s.sources = TRY((read_map<SourceIdTag, HeartbeatSource>(r, read_source))); break;
      case 2:
        s.metadata_allowlist = TRY((read_map<SourceIdTag, std::set<std::string>>(r, read_text_set)));
        break;
      case 3: s.incidents = TRY((read_map<IncidentIdTag, Incident>(r, read_incident))); break;
      case 4: s.rules = TRY(read_list<AlertRule>(r, read_rule)); break;
      case 5: s.alerts = TRY(read_list<AlertEvent>(r, read_alert)); break;
      default: s.windows = TRY(read_list<MaintenanceWindow>(r, read_window)); break;
    }
  }
  TRY_VOID(r.finish());
  return s;
}

}  // namespace

std::expected<VigilState, std::string> read_state(std::string_view bytes) {
  Reader r(bytes);
  auto state = read_document(r);
  if (!state) return std::unexpected(brask_contracts::json::describe(bytes, state.error()));
  return std::move(*state);
}

}  // namespace velkin_contracts
