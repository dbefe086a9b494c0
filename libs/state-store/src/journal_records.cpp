/*
 * Turns engine changes into journal records and back. append_change writes each record as a type
 * byte, a four-byte little-endian payload length, and a payload of ids, integers, length-prefixed
 * texts and unix-second times. frame_batch prefixes a batch of records with its length and CRC32C.
 * decode_batch walks the records, checks each header against the bytes left, parses each payload
 * through Fields and take_change, and hands the changes to the sink in order, stopping at the
 * first fault.
 */
#include "velkin_state_store/journal_records.hpp"

#include <algorithm>

#include "velkin_contracts/notify_targets.hpp"
#include "velkin_state_store/crc32c.hpp"

namespace velkin_state_store {

using namespace velkin_contracts;
using velkin_engine::AlertChange;
using velkin_engine::BeatChange;
using velkin_engine::Change;
using velkin_engine::FreshnessChange;

namespace {

// Stored as each record's first byte; decode_batch reports any other value as written by a later
// version, so existing codes must keep their numbers.
enum class Type : std::uint8_t { Beat = 1, Alert = 2, Freshness = 3 };

void put_id(std::string& out, const auto& id) {
  const auto& bytes = id.uuid().bytes();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A four-byte length comes first, then the bytes: "ab" is written as 02 00 00 00 'a' 'b'.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Whole unix seconds as a 64-bit pattern; time() casts back to signed, so a time before the epoch
// survives the round trip.
void put_time(std::string& out, const Timestamp& at) { put_u64(out, static_cast<std::uint64_t>(at.unix_seconds())); }

// Reads fields in turn; any read past the end marks the payload short.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] bool short_() const { return short_payload_; }
  [[nodiscard]] bool at_end() const { return at_ == bytes_.size(); }

  // Once the payload is short, every read yields zero or empty, so take_change reads a whole
  // record without checks and the caller tests short_() once.
  std::uint8_t u8() { return take(1) ? static_cast<std::uint8_t>(bytes_[at_ - 1]) : 0; }
  std::uint32_t u32() { return take(4) ? get_u32(bytes_, at_ - 4) : 0; }
  std::uint64_t u64() { return take(8) ? get_u64(bytes_, at_ - 8) : 0; }
  template <class IdType>
  IdType id() {
    brask_contracts::ids::Uuid::Bytes bytes{};
    if (take(bytes.size())) std::copy_n(bytes_.data() + at_ - bytes.size(), bytes.size(), bytes.begin());
    return IdType(brask_contracts::ids::Uuid(bytes));
  }
  // A length running past the end marks the payload short and yields an empty view; the view
  // points into the batch's bytes.
  std::string_view text() {
    const std::uint32_t size = u32();
    if (!take(size)) return {};
    return bytes_.substr(at_ - size, size);
  }
  Timestamp time() { return Timestamp::from_unix_seconds(static_cast<std::int64_t>(u64())); }

 private:
  bool take(std::size_t n) {
    if (short_payload_ || bytes_.size() - at_ < n) {
      short_payload_ = true;
      return false;
    }
    at_ += n;
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool short_payload_ = false;
};

template <class E>
std::expected<E, std::string> enum_from(std::string_view text) {
  if (auto value = from_text<E>(text)) return *value;
  return std::unexpected("an unknown value '" + std::string(text) + "'");
}

void put_target(std::string& out, const NotifyTarget& target) {
  // One code byte per variant, from kTargetVariants; a reference text follows only when
  // reference_of gives one.
  out += static_cast<char>(kTargetVariants[variant_of(target)].journal_code);
  if (const auto reference = reference_of(target)) put_text(out, *reference);
}

std::expected<NotifyTarget, std::string> take_target(Fields& f) {
  const auto variant = variant_coded(f.u8());
  if (!variant) return std::unexpected("an unknown notification target");
  // Reads a reference only when the variant's table entry names a reference field, so reference_of
  // and the table must agree on which variants carry one.
  return make_target(*variant, kTargetVariants[*variant].reference_field.empty() ? std::string() : std::string(f.text()));
}

// Reads fields in exactly the order append_change writes them for the same type; changing one
// order means changing the other.
std::expected<Change, std::string> take_change(Type type, Fields& f) {
  switch (type) {
    case Type::Beat: {
      BeatChange r;
      r.component = f.id<ComponentId>();
      r.source = f.id<SourceId>();
      r.sequence = f.u64();
      auto status = enum_from<ComponentStatus>(f.text());
      if (!status) return std::unexpected(status.error());
      r.status = *status;
      r.at = f.time();
      return r;
    }
    case Type::Alert: {
      AlertEvent a;
      a.alert_id = f.id<AlertId>();
      a.rule_id = f.id<RuleId>();
      a.component_id = f.id<ComponentId>();
      auto status = enum_from<ComponentStatus>(f.text());
      if (!status) return std::unexpected(status.error());
      a.status_seen = *status;
      auto severity = enum_from<IncidentSeverity>(f.text());
      if (!severity) return std::unexpected(severity.error());
      a.severity = *severity;
      a.fired_at = f.time();
      auto target = take_target(f);
      if (!target) return std::unexpected(target.error());
      a.target = std::move(*target);
      a.acknowledged = f.u8() != 0;
      return AlertChange{std::move(a)};
    }
    case Type::Freshness: {
      FreshnessChange r;
      r.at = f.time();
      const std::uint32_t count = f.u32();
      // Stops once the payload is short, so a damaged count cannot drive a long loop; decode_batch
      // then reports the short payload.
      for (std::uint32_t i = 0; i < count && !f.short_(); ++i) r.components.push_back(f.id<ComponentId>());
      return r;
    }
  }
  return std::unexpected("an unknown change type");
}

}  // namespace

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reverses put_u32's little-endian order: the bytes 04 03 02 01 give 0x01020304 again. Four bytes
// must remain at at.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void append_change(std::string& out, const Change& change) {
  const std::size_t start = out.size();
  out.append(5, '\0');  // the type and the length, known once the fields are written
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, BeatChange>) {
          out[start] = static_cast<char>(Type::Beat);
          put_id(out, r.component);
          put_id(out, r.source);
          put_u64(out, r.sequence);
          put_text(out, to_text(r.status));
          put_time(out, r.at);
        } else if constexpr (std::is_same_v<T, AlertChange>) {
          const AlertEvent& a = r.alert;
          out[start] = static_cast<char>(Type::Alert);
          put_id(out, a.alert_id);
          put_id(out, a.rule_id);
          put_id(out, a.component_id);
          put_text(out, to_text(a.status_seen));
          put_text(out, to_text(a.severity));
          put_time(out, a.fired_at);
          put_target(out, a.target);
          out += static_cast<char>(a.acknowledged ? 1 : 0);
        } else {
          out[start] = static_cast<char>(Type::Freshness);
          put_time(out, r.at);
          put_u32(out, static_cast<std::uint32_t>(r.components.size()));
          for (const ComponentId& c : r.components) put_id(out, c);
        }
      },
      change);
  // The length counts only the payload: a payload of 50 bytes gets 50 here, and the whole record
  // takes 55.
  std::string length;
  put_u32(length, static_cast<std::uint32_t>(out.size() - start - 5));
  out.replace(start + 1, 4, length);
}

std::string encode_batch(const velkin_engine::Changes& changes) {
  std::string batch;
  for (const Change& change : changes) append_change(batch, change);
  return batch;
}

std::string frame_batch(std::string_view batch) {
  std::string framed;
  framed.reserve(kBatchFrame + batch.size());
  put_u32(framed, static_cast<std::uint32_t>(batch.size()));
  put_u32(framed, crc32c(batch));
  framed.append(batch);
  return framed;
}

std::expected<void, BatchFault> decode_batch(std::string_view batch, const ChangeSink& sink) {
  using Kind = BatchFault::Kind;
  for (std::size_t at = 0; at < batch.size();) {
    if (batch.size() - at < 5) return std::unexpected(BatchFault{Kind::Malformed, "a record cut short"});
    const std::uint32_t length = get_u32(batch, at + 1);
    if (batch.size() - at - 5 < length) return std::unexpected(BatchFault{Kind::Malformed, "a record cut short"});
    // The type is checked before the payload is parsed, so an unknown record is reported as
    // LaterVersion rather than Malformed.
    const auto type = static_cast<Type>(batch[at]);
    if (type != Type::Beat && type != Type::Alert && type != Type::Freshness) {
      return std::unexpected(BatchFault{Kind::LaterVersion, "a record of a type this version does not know (type " +
                                                                std::to_string(static_cast<unsigned>(type)) + ")"});
    }
    Fields fields(batch.substr(at + 5, length));
    at += 5 + length;
    auto change = take_change(type, fields);
    if (!change) return std::unexpected(BatchFault{Kind::Malformed, std::move(change).error()});
    // A payload must be used up exactly. Reading past its end or leaving bytes over both mean the
    // declared length disagrees with the fields.
    if (fields.short_() || !fields.at_end()) return std::unexpected(BatchFault{Kind::Malformed, "a record of the wrong length"});
    // Changes before a fault have already reached the sink; the sink may refuse a change, which
    // stops the walk.
    if (auto taken = sink(*change); !taken) return std::unexpected(BatchFault{Kind::Refused, std::move(taken).error()});
  }
  return {};
}

}  // namespace velkin_state_store
