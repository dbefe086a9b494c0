/*
 * Reads the state file's JSON into a VigilState, checking every value. read_value picks a reader
 * by the value's C++ type: scalars, identifiers, times, enums and targets have their own readers,
 * containers recurse into their elements, and anything else is a record read through its
 * description in record_fields.hpp. A record may be an object, whose members may come in any order
 * with unknown members skipped and duplicate or missing required members rejected, or an array of
 * every field in order. Failures travel as json::Error values carrying a position, and read_state
 * turns the first one into the text message.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "brask_contracts/debug_quoted.hpp"
#include "brask_contracts/json/reader.hpp"
#include "brask_error/try.hpp"
#include "record_fields.hpp"
#include "velkin_contracts/state_json.hpp"

#include "velkin_contracts/notify_targets.hpp"

namespace velkin_contracts {
namespace {

using brask_contracts::json::Error;
using brask_contracts::json::Kind;
using brask_contracts::json::Reader;

template <class T>
using Result = std::expected<T, Error>;

// The message reads "invalid type: <what was found>, expected <expected>". If the found value
// cannot be described, that error is returned instead.
std::unexpected<Error> invalid_type(Reader& r, std::string_view expected) {
  auto found = r.describe_value();
  if (!found) return std::unexpected(std::move(found).error());
  return r.fail("invalid type: " + *found + ", expected " + std::string(expected));
}

// Fails unless the next value is of `kind`; the message describes what was found instead.
[[gnu::always_inline]] inline Result<void> expect_kind(Reader& r, Kind kind, std::string_view expected) {
  // Only peeks, so on success the value is still unread.
  const Kind found = TRY(r.peek_kind());
  if (found != kind) [[unlikely]] return invalid_type(r, expected);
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

// from_chars into Int enforces the type's range. 70000 as u16 fails with "invalid value: integer
// `70000`, expected u16", and -1 as u64 fails because an unsigned from_chars does not accept '-'.
template <class Int>
Result<Int> read_integer(Reader& r, std::string_view type_name) {
  if (TRY(r.peek_kind()) != Kind::Number) return invalid_type(r, type_name);
  const std::size_t start = r.offset();
  const auto number = TRY(r.read_number());
  if (!number.integer) {
    // The number has already been consumed, so a second reader starting at the number is used to
    // describe it. A value such as 1.5 is thus reported as an invalid type rather than an invalid
    // value.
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

// The id must be a string in UUID text that Id<Tag>::from_str accepts.
template <class Tag>
Result<Id<Tag>> read_id(Reader& r) {
  TRY_VOID(expect_kind(r, Kind::String, "a formatted UUID string"));
  const std::string_view text = TRY(r.read_string());
  auto id = Id<Tag>::from_str(text);
  if (!id) return r.fail("UUID parsing failed: " + id.error().message());
  return *id;
}

// Parsing must both succeed and give a time that has an RFC 3339 form.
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

// The expected type's text is made only when the value is of another kind.
template <class E>
Result<E> read_enum(Reader& r) {
  // The enum's text must be the exact text form from from_text; other spellings are reported with
  // the list of valid texts.
  if (TRY(r.peek_kind()) != Kind::String) return invalid_type(r, "enum " + std::string(EnumTexts<E>::kTypeName));
  const std::string_view text = TRY(r.read_string());
  if (auto value = from_text<E>(text)) return *value;
  return r.fail(unknown_variant_message<E>(text));
}

Result<Slug> read_slug(Reader& r) {
  // Both the string check and the Slug rules apply, and their messages are returned as they are.
  auto slug = Slug::from(TRY(read_text(r)));
  if (!slug) return r.fail(slug.error().message());
  return std::move(*slug);
}

// The members of a record, written either as an object (by name, in any order, unknown
// members skipped) or as an array (every field in declaration order).
struct Member {
  // A field's key.
  std::string_view name;
  // False only for an optional field, which may be missing from the object.
  bool required = true;
};

// Computed at compile time from the description. For VigilComponent all entries are required
// except region.
template <class D>
constexpr auto members_of(const D& description) {
  std::array<Member, D::kCount> members{};
  std::size_t i = 0;
  fields::for_each(description, [&](const auto& field) {
    members[i++] = Member{field.name, !fields::kMayBeAbsent<std::remove_cvref_t<decltype(field)>>};
  });
  return members;
}

// Walks the members of one record while tracking which fields have been seen. Call begin once,
// then next until it gives std::nullopt. For the object form, take_next may be called first, for
// as long as it succeeds.
class RecordFields {
 public:
  RecordFields(Reader& r, std::string_view record, std::span<const Member> fields)
      : r_(r), record_(record), fields_(fields) {}

  // An object selects the keyed form and an array the positional form; any other value is an
  // invalid type named after the record.
  Result<void> begin() {
    const Kind kind = TRY(r_.peek_kind());
    if (kind == Kind::Object) return r_.begin_object();
    if (kind == Kind::Array) {
      positional_ = true;
      return r_.begin_array();
    }
    return invalid_type(r_, record_);
  }

  [[nodiscard]] bool positional() const { return positional_; }

  // When the next member is the field after the last one taken (members usually come in
  // declaration order), takes its key by its plain text and counts the field as seen.
  bool take_next() {
    // Fails once past the last field, for a field already seen, or when the next key is not the
    // expected one.
    if (next_index_ >= fields_.size() || (seen_ & (std::uint32_t{1} << next_index_)) ||
        !r_.next_key_is(fields_[next_index_].name)) {
      return false;
    }
    seen_ |= std::uint32_t{1} << next_index_++;
    return true;
  }

  // The index of the next field present, or std::nullopt after the record's end.
  Result<std::optional<std::size_t>> next() {
    // The positional form reads exactly kCount elements. With four of six elements, the message is
    // "invalid length 4, expected struct X with 6 elements", where X is the record. After the last
    // field, end_array closes the array.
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
    // After an out-of-order member, next_index_ points past it, so the ordered path can resume
    // from there.
    if (take_next()) return next_index_ - 1;
    while (const auto key = TRY(r_.next_key())) {
      const std::size_t index = find(*key);
      // Keys that name no field are skipped together with their values.
      if (index == fields_.size()) {
        TRY_VOID(r_.skip_value());
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << index;
      if (seen_ & bit) return r_.fail("duplicate field `" + std::string(fields_[index].name) + "`");
      seen_ |= bit;
      // The following member is expected to be the next field in declaration order.
      next_index_ = index + 1;
      return index;
    }
    // Reached at the object's end. The first required field not seen, in declaration order, is
    // reported, for example "missing field `name`".
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !(seen_ & (std::uint32_t{1} << i))) {
        return r_.fail("missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    return fields_.size();
  }

  Reader& r_;
  std::string_view record_;
  std::span<const Member> fields_;
  bool positional_ = false;
  std::size_t next_index_ = 0;
  // Bit i is set once field i has been read.
  std::uint32_t seen_ = 0;
};

// A target is an object with a "target" tag and, for the alternatives that carry one, a string
// reference member. The tag may come after the reference, so reference values are skipped and only
// their starting offsets are remembered. Once the object has ended, the tagged alternative's
// reference is read again from its offset. Reference members of other alternatives and unknown
// keys are skipped without checks, and a repeated reference counts only when it belongs to the
// tagged alternative.
Result<NotifyTarget> read_target(Reader& r) {
  constexpr std::size_t kVariants = kTargetVariants.size();
  TRY_VOID(expect_kind(r, Kind::Object, "internally tagged enum NotifyTarget"));
  TRY_VOID(r.begin_object());
  std::optional<std::size_t> variant;
  // Where each reference member's value starts, and how often it occurs; the tag, which may
  // come last, decides which one is read.
  std::array<std::size_t, kVariants> reference_at{};
  std::array<int, kVariants> reference_count{};
  const auto has_reference = [](std::size_t v) { return !kTargetVariants[v].reference_field.empty(); };
  // The next member's key. The tag usually comes first and then the reference it names: those
  // are taken by their plain text.
  auto next_key = [&]() -> Result<std::optional<std::string_view>> {
    // Before the tag has been seen, "target" is tried first.
    if (!variant && r.next_key_is("target")) return "target";
    if (variant && has_reference(*variant) && reference_count[*variant] == 0 &&
        r.next_key_is(kTargetVariants[*variant].reference_field)) {
      return kTargetVariants[*variant].reference_field;
    }
    return r.next_key();
  };
  while (const auto found = TRY(next_key())) {
    const std::string_view key = *found;
    if (key == "target") {
      if (variant) return r.fail("duplicate field `target`");
      TRY_VOID(expect_kind(r, Kind::String, "variant identifier"));
      const std::string_view tag = TRY(r.read_string());
      variant = variant_tagged(tag);
      if (!variant) return r.fail(unknown_variant_message(tag, target_tags_one_of()));
      continue;
    }
    for (std::size_t i = 0; i < kVariants; ++i) {
      if (has_reference(i) && key == kTargetVariants[i].reference_field) {
        // The key has already been read, so the offset is where that member's value begins.
        reference_at[i] = r.offset();
        ++reference_count[i];
      }
    }
    TRY_VOID(r.skip_value());
  }
  if (!variant) return r.fail("missing field `target`");
  // An alternative without a reference ignores any reference members it was given.
  if (!has_reference(*variant)) return make_target(*variant, {});
  const std::string field(kTargetVariants[*variant].reference_field);
  if (reference_count[*variant] == 0) return r.fail("missing field `" + field + "`");
  if (reference_count[*variant] > 1) return r.fail("duplicate field `" + field + "`");
  // A fresh reader at the remembered offset reads the value, which must be a string.
  Reader value_reader(r.input(), reference_at[*variant]);
  return make_target(*variant, TRY(read_text(value_reader)));
}

Result<TimelineEntry> read_timeline_entry(Reader& r) {
  // An entry is [at, from, to]. With only two elements the message is "invalid length 2, expected
  // a tuple of size 3", and end_array closes the array after the third.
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

template <class T>
Result<void> read_value(Reader& r, T& out);

// A record by its description, as an object or in the positional form.
template <class Record>
Result<void> read_record(Reader& r, Record& out) {
  // The description and its member table are built at compile time, once for each record type.
  static constexpr auto& kDescription = fields::Of<Record>::kDescription;
  static constexpr auto kMembers = members_of(kDescription);
  RecordFields members(r, kDescription.name, kMembers);
  TRY_VOID(members.begin());
  // The positional form has no keys, so it skips this fast path.
  if (!members.positional()) {
    // Members usually come in declaration order: read so while they do, without a lookup.
    bool in_order = true;
    Result<void> read;
    fields::for_each(kDescription, [&](const auto& field) {
      // Stops at the first member out of order or at the first failure. Fields already read stay
      // counted, and next carries on from there.
      if (!in_order || !read) return;
      in_order = members.take_next();
      if (in_order) read = read_value(r, out.*field.member);
    });
    TRY_VOID(read);
  }
  // Handles the remaining members of either form. For objects it ends with the missing-field
  // check.
  while (const auto index = TRY(members.next())) {
    // visit_at turns the run-time index back into the field with its static type, so read_value is
    // chosen for that member.
    TRY_VOID(fields::visit_at(kDescription, *index,
                              [&](const auto& field) { return read_value(r, out.*field.member); }));
  }
  return {};
}

// A map keyed by identifier text; a later duplicate key replaces the earlier entry. Values are
// read straight into their node.
template <class Tag, class V>
Result<void> read_map(Reader& r, std::map<Id<Tag>, V>& map) {
  // The map is emptied first. Each key must be UUID text of this id's type.
  TRY_VOID(expect_kind(r, Kind::Object, "a map"));
  TRY_VOID(r.begin_object());
  map.clear();
  while (const auto key = TRY(r.next_key())) {
    auto id = Id<Tag>::from_str(*key);
    if (!id) return r.fail("UUID parsing failed: " + id.error().message());
    typename std::map<Id<Tag>, V>::iterator it;
    // Keys written in ascending order are appended at the end in constant time. Any other key,
    // including a repeat of the last one, goes through insert_or_assign, which resets an existing
    // value to V{} before it is read again.
    if (map.empty() || map.rbegin()->first < *id) {
      it = map.emplace_hint(map.end(), *id, V{});
    } else {
      it = map.insert_or_assign(*id, V{}).first;
    }
    // The value is read straight into the map's node, so no copy of it is made.
    TRY_VOID(read_value(r, it->second));
  }
  return {};
}

template <class T>
Result<void> read_list(Reader& r, std::vector<T>& list) {
  TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
  TRY_VOID(r.begin_array());
  // Each element is default-constructed at the end and then read in place.
  list.clear();
  while (TRY(r.next_element())) TRY_VOID(read_value(r, list.emplace_back()));
  return {};
}

// Sets are written in order, so each element usually belongs at the end.
template <class T>
Result<void> read_set(Reader& r, std::set<T>& set) {
  TRY_VOID(expect_kind(r, Kind::Array, "a sequence"));
  TRY_VOID(r.begin_array());
  set.clear();
  while (TRY(r.next_element())) {
    T element;
    TRY_VOID(read_value(r, element));
    // The end hint is right for elements in ascending order. Others are still inserted in their
    // sorted place, and a duplicate is dropped.
    set.insert(set.end(), std::move(element));
  }
  return {};
}

// Deduces Tag from the member's type, so read_value can pass the member itself.
template <class Tag>
Result<Id<Tag>> read_id_of(Reader& r, const Id<Tag>&) {
  return read_id<Tag>(r);
}

template <class T>
inline constexpr bool kIsId = false;
template <class Tag>
inline constexpr bool kIsId<Id<Tag>> = true;

// Any value of the model, by its type.
template <class T>
Result<void> read_value(Reader& r, T& out) {
  // The branches are tried in order. The exact scalar types come first, then enums and
  // identifiers, then optionals, sets, lists and maps. Any remaining type is read as a record,
  // which needs its description.
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    out = TRY(read_integer<std::uint16_t>(r, "u16"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = TRY(read_integer<std::uint64_t>(r, "u64"));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = TRY(read_integer<std::int64_t>(r, "i64"));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = TRY(read_boolean(r));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = TRY(read_text(r));
  } else if constexpr (std::is_same_v<T, Slug>) {
    out = TRY(read_slug(r));
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    out = TRY(read_time(r));
  } else if constexpr (std::is_same_v<T, NotifyTarget>) {
    out = TRY(read_target(r));
  } else if constexpr (std::is_same_v<T, TimelineEntry>) {
    out = TRY(read_timeline_entry(r));
  } else if constexpr (std::is_enum_v<T>) {
    out = TRY(read_enum<T>(r));
  } else if constexpr (kIsId<T>) {
    out = TRY(read_id_of(r, out));
  } else if constexpr (fields::kIsOptional<T>) {
    // null leaves the optional empty, while any other value is read into a new contained value. A
    // null for a member that is not optional fails in that member's own reader.
    if (TRY(r.peek_kind()) == Kind::Null) {
      TRY_VOID(r.read_null());
      out.reset();
      return {};
    }
    return read_value(r, out.emplace());
  } else if constexpr (requires { read_set(r, out); }) {
    return read_set(r, out);
  } else if constexpr (requires { read_list(r, out); }) {
    return read_list(r, out);
  } else if constexpr (requires { read_map(r, out); }) {
    return read_map(r, out);
  } else {
    return read_record(r, out);
  }
  return {};
}

// The document is one VigilState record, and r.finish() then ends the read. Its error is returned
// like any other.
Result<VigilState> read_document(Reader& r) {
  VigilState s;
  TRY_VOID(read_record(r, s));
  TRY_VOID(r.finish());
  return s;
}

}  // namespace

std::expected<VigilState, std::string> read_state(std::string_view bytes, const ReadProgress& passed) {
  // 4 << 20 is 4194304 bytes: progress is reported every 4 MiB.
  constexpr std::size_t kProgressStep = std::size_t{4} << 20;
  Reader r(bytes);
  if (passed) r.report_progress(kProgressStep, passed);
  auto state = read_document(r);
  // describe uses the whole input to place the error and build the message "{} at line {} column
  // {}".
  if (!state) return std::unexpected(brask_contracts::json::describe(bytes, state.error()));
  return std::move(*state);
}

}  // namespace velkin_contracts
