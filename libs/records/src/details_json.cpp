/*
 * Turns component details into JSON objects and reads them back. The writer leaves out empty
 * texts, empty labels and an absent target. The reader handles one member at a time through
 * read_details_member, which returns false for a key it does not know and leaves that value for
 * its caller. Every text read goes through check_detail_text and every label key through
 * check_label_key, the same checks as typed-in details.
 */
#include "velkin_contracts/details_json.hpp"

#include <charconv>

#include "brask_error/try.hpp"

namespace velkin_contracts {

namespace json = brask_contracts::json;

// Copies the labels into a JSON object, which holds them keyed by label name.
json::Value::Object labels_json(const std::map<std::string, std::string>& labels) {
  json::Value::Object out;
  for (const auto& [key, value] : labels) out.emplace(key, value);
  return out;
}

// Only set members are written, so a default ComponentDetails gives {}. Reading that back leaves
// every member at its default.
json::Value::Object details_json(const ComponentDetails& details) {
  json::Value::Object out;
  if (!details.labels.empty()) out.emplace("labels", labels_json(details.labels));
  if (!details.owner.empty()) out.emplace("owner", details.owner);
  if (!details.description.empty()) out.emplace("description", details.description);
  if (!details.display_name.empty()) out.emplace("display_name", details.display_name);
  if (details.slo) out.emplace("slo", *details.slo);
  return out;
}

namespace {

std::expected<std::string, json::Error> string_of(json::Reader& r) {
  // The error is placed at the next value, which is the one that is not a string.
  if (TRY(r.peek_kind()) != json::Kind::String) return r.fail_at_next("expected a string");
  return std::string(TRY(r.read_string()));
}

// A text member, checked.
std::expected<std::string, json::Error> text_of(json::Reader& r, std::string_view what, std::size_t most) {
  std::string text = TRY(string_of(r));
  // The text is checked only after it has been read whole, so the error is reported at the
  // reader's position after the value.
  if (auto checked = check_detail_text(what, text, most); !checked) return r.fail(checked.error());
  return text;
}

}  // namespace

// Unlike the map readers, a label given twice is an error here rather than a replacement. The key
// is checked before its value is read.
std::expected<std::map<std::string, std::string>, json::Error> read_labels(json::Reader& r) {
  if (TRY(r.peek_kind()) != json::Kind::Object) return r.fail_at_next("expected an object of labels");
  TRY_VOID(r.begin_object());
  std::map<std::string, std::string> labels;
  while (const auto key = TRY(r.next_key())) {
    std::string name(*key);
    if (auto checked = check_label_key(name); !checked) return r.fail(checked.error());
    std::string value = TRY(text_of(r, "the label " + name, kLabelValueBytes));
    if (!labels.emplace(std::move(name), std::move(value)).second) return r.fail("a label given twice");
  }
  return labels;
}

// Returns true when `key` named a details member and its value was read into `details`, and false
// for any other key without reading its value. A member given twice keeps the later value, since
// each branch assigns.
std::expected<bool, json::Error> read_details_member(json::Reader& r, std::string_view key, ComponentDetails& details) {
  if (key == "labels") {
    details.labels = TRY(read_labels(r));
  } else if (key == "owner") {
    details.owner = TRY(text_of(r, "the owner", kDetailTextBytes));
  } else if (key == "description") {
    details.description = TRY(text_of(r, "the description", kDetailTextBytes));
  } else if (key == "display_name") {
    details.display_name = TRY(text_of(r, "the display name", kDetailTextBytes));
  } else if (key == "slo") {
    // The number's own text goes through parse_slo, so the same (0, 100] range holds. JSON 1e2 is
    // read as 100 and passes, and 0 fails.
    if (TRY(r.peek_kind()) != json::Kind::Number) return r.fail_at_next("expected a number");
    const json::Number number = TRY(r.read_number());
    auto slo = parse_slo(number.text);
    if (!slo) return r.fail(slo.error());
    details.slo = *slo;
  } else {
    return false;
  }
  return true;
}

}  // namespace velkin_contracts
