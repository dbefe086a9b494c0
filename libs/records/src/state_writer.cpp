#include <string>

#include "brask_contracts/fetch_ahead.hpp"
#include "brask_contracts/json/writer.hpp"
#include "record_fields.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_contracts/notify_targets.hpp"

namespace velkin_contracts {
namespace {

using brask_contracts::json::Writer;

void write_target(Writer& w, const NotifyTarget& target) {
  const TargetVariant& variant = kTargetVariants[variant_of(target)];
  w.begin_object();
  w.plain_key("target");
  w.string(variant.tag);
  if (const auto reference = reference_of(target)) {
    w.plain_key(variant.reference_field);
    w.string(*reference);
  }
  w.end_object();
}

// Hands the text written so far to the drain, if there is one, each time it has grown to a
// piece, so that a large document never sits in memory whole.
class Pieces {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  Pieces(std::string& out, const TextDrain* drain) : out_(out), drain_(drain) {}

  // After each record; false once a drain has failed and the rest is not wanted.
  bool after_record() {
    if (drain_ != nullptr && out_.size() >= kPiece) flush();
    return ok_;
  }
  bool finish() {
    if (drain_ != nullptr) flush();
    return ok_;
  }

 private:
  void flush() {
    if (ok_) ok_ = (*drain_)(out_);
    out_.clear();
  }

  std::string& out_;
  const TextDrain* drain_;
  bool ok_ = true;
};

template <class T>
inline constexpr bool kIsId = false;
template <class Tag>
inline constexpr bool kIsId<Id<Tag>> = true;

template <class T>
inline constexpr bool kIsSet = false;
template <class T>
inline constexpr bool kIsSet<std::set<T>> = true;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V>
inline constexpr bool kIsMap<std::map<K, V>> = true;

// Writes any value of the model, by its type; records by their description.
class ValueWriter {
 public:
  ValueWriter(Writer& w, Pieces& pieces) : w_(w), pieces_(pieces) {}

  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>) {
      w_.unsigned_integer(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      w_.integer(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      w_.boolean(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w_.string(v);
    } else if constexpr (std::is_same_v<T, Slug>) {
      w_.string(v.str());
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      char text[Timestamp::kLongestText];
      w_.plain_string(std::string_view(text, v.format_rfc3339(text)));
    } else if constexpr (std::is_same_v<T, NotifyTarget>) {
      write_target(w_, v);
    } else if constexpr (std::is_same_v<T, TimelineEntry>) {
      w_.begin_array();
      value(v.at);
      value(v.from);
      value(v.to);
      w_.end_array();
    } else if constexpr (std::is_enum_v<T>) {
      w_.plain_string(to_text(v));
    } else if constexpr (kIsId<T>) {
      const auto text = v.uuid().text();
      w_.plain_string(std::string_view(text.data(), text.size()));
    } else if constexpr (fields::kIsOptional<T>) {
      if (v) {
        value(*v);
      } else {
        w_.null();
      }
    } else if constexpr (kIsSet<T>) {
      w_.begin_array();
      for (const auto& element : v) value(element);
      w_.end_array();
    } else if constexpr (kIsList<T>) {
      w_.begin_array();
      for (const auto& element : v) {
        value(element);
        if (!pieces_.after_record()) break;
      }
      w_.end_array();
    } else if constexpr (kIsMap<T>) {
      w_.begin_object();
      bool more = true;
      brask_contracts::for_each_fetched_ahead(v, [&](const auto& entry) {
        if (!more) return;
        const auto text = entry.first.uuid().text();
        w_.plain_key(std::string_view(text.data(), text.size()));
        value(entry.second);
        more = pieces_.after_record();
      });
      w_.end_object();
    } else {
      w_.begin_object();
      fields::for_each(fields::Of<T>::kDescription, [&](const auto& field) {
        w_.plain_key(field.name);
        value(v.*field.member);
      });
      w_.end_object();
    }
  }

 private:
  Writer& w_;
  Pieces& pieces_;
};

// A generous first guess of the text's size, so that the buffer rarely grows.
std::size_t estimated_size(const VigilState& s) {
  return 256 + s.components.size() * 640 + s.sources.size() * 320 +
         s.metadata_allowlist.size() * 80 + s.incidents.size() * 900 + s.rules.size() * 450 +
         s.alerts.size() * 480 + s.windows.size() * 400;
}

// The whole text into `out`, or piece by piece into `drain` when there is one.
bool write_state_to(const VigilState& state, std::string& out, const TextDrain* drain) {
  Pieces pieces(out, drain);
  Writer w(out, Writer::Style::Indented);
  ValueWriter(w, pieces).value(state);
  return pieces.finish();
}

}  // namespace

std::string write_state(const VigilState& state) {
  std::string out;
  out.reserve(estimated_size(state));
  write_state_to(state, out, nullptr);
  return out;
}

bool write_state(const VigilState& state, const TextDrain& drain) {
  std::string piece;
  piece.reserve(Pieces::kPiece + Pieces::kPiece / 16);  // a piece and the record that ends it
  return write_state_to(state, piece, &drain);
}

}  // namespace velkin_contracts
