/*
 * Tests the JSON form of VigilState: write_state must give one exact indented text, with maps in
 * key order, whether it returns the text whole or streams it to a drain in pieces. read_state must
 * read that text back to an equal state. It must also accept reordered, unknown, repeated and
 * positional members. Fixed one-line records and string-splicing helpers build documents that
 * differ from a valid one at one spot, so each error test can check both the exact message and the
 * line and column where reading stopped.
 */
#include "velkin_contracts/state_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>

#include "sample_state.hpp"

namespace velkin_contracts {
namespace {

using testing::id;
using testing::sample_state;

// The exact text write_state gives for an empty state: two-space indentation, the seven members in
// a fixed order, maps written as {} and the three lists as [].
constexpr const char* kEmptyDocument =
    "{\n"
    "  \"components\": {},\n"
    "  \"sources\": {},\n"
    "  \"metadata_allowlist\": {},\n"
    "  \"incidents\": {},\n"
    "  \"rules\": [],\n"
    "  \"alerts\": [],\n"
    "  \"windows\": []\n"
    "}";

// The key under which kComponent is stored in a components map; it matches the component_id inside
// the record.
constexpr const char* kComponentKey = "a0000000-0000-4000-8000-000000000001";
// A valid component record on one line with every field present, so deleting any one field must
// raise a "missing field" error; the error tests change it by one substring replacement each.
const std::string kComponent =
    R"({"contract_version":1,"component_id":"a0000000-0000-4000-8000-000000000001",)"
    R"("tenant_id":"11111111-1111-4111-8111-111111111111",)"
    R"("workspace_id":"22222222-2222-4222-8222-222222222222","product_id":"saltline",)"
    R"("name":"api","component_type":"api","region":null,"status":"operational",)"
    R"("dependencies":[],"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})";
// A valid source record, used as the value of a sources map.
const std::string kSource =
    R"({"source_id":"33333333-3333-4333-8333-333333333333",)"
    R"("component_id":"a0000000-0000-4000-8000-000000000001","expected_interval_seconds":60,)"
    R"("grace_period_seconds":30,"last_seen_at":null,"last_sequence":0})";
// A valid incident whose timeline holds one entry of three values, so dropping or adding a value
// tests the tuple length.
const std::string kIncident =
    R"({"incident_id":"44444444-4444-4444-8444-444444444444",)"
    R"("tenant_id":"11111111-1111-4111-8111-111111111111","title":"t","severity":"minor",)"
    R"("status":"open","affected_components":[],"started_at":"2024-05-01T10:00:00Z",)"
    R"("summary_redacted":"s","timeline":[["2024-05-01T10:00:00Z","open","open"]]})";
// A valid rule whose target is the smallest tagged form; with_rule_target swaps that object for
// another.
const std::string kRule =
    R"({"rule_id":"55555555-5555-4555-8555-555555555555",)"
    R"("tenant_id":"11111111-1111-4111-8111-111111111111","name":"r","enabled":true,)"
    R"("component_id":"a0000000-0000-4000-8000-000000000001","trigger_at":"degraded",)"
    R"("severity":"major","cooldown_seconds":300,"target":{"target":"keldesk_notification"}})";

// Replaces only the first occurrence; a miss fails the running test and returns the text
// unchanged, so a fixture typo shows up instead of quietly testing the valid document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A one-line document with every member empty but those given.
std::string document(const std::map<std::string, std::string>& members) {
  // The same member order as kEmptyDocument and the writer's output.
  const char* order[] = {"components", "sources", "metadata_allowlist", "incidents",
                         "rules",      "alerts",  "windows"};
  std::string out = "{";
  for (const char* name : order) {
    // The text is just "{" until the first member is added, so a comma goes before every member
    // but the first.
    if (out.size() > 1) out += ',';
    const auto it = members.find(name);
    // The three list members default to [] and the rest to {}, so document({}) is a valid empty
    // state on one line, and error columns equal byte offsets.
    const bool list = std::string_view(name) == "rules" || std::string_view(name) == "alerts" ||
                      std::string_view(name) == "windows";
    // For example, document({{"rules","[1]"}}) gives
    // {"components":{},"sources":{},"metadata_allowlist":{},"incidents":{},"rules":[1],"alerts":[],"windows":[]}.
    out += "\"" + std::string(name) + "\":" + (it != members.end() ? it->second : list ? "[]" : "{}");
  }
  return out + "}";
}

// One component record under kComponentKey in the components map, with every other member empty.
std::string with_component(const std::string& component) {
  return document({{"components", "{\"" + std::string(kComponentKey) + "\":" + component + "}"}});
}
// kComponent with one substring changed, placed in a document.
std::string with_component_field(const std::string& from, const std::string& to) {
  return with_component(replaced(kComponent, from, to));
}
// A document with one rule whose target object is replaced by `target`.
std::string with_rule_target(const std::string& target) {
  return document({{"rules", "[" + replaced(kRule, R"({"target":"keldesk_notification"})", target) + "]"}});
}

// The empty state must be written byte for byte as kEmptyDocument and read back equal to a default
// state.
TEST(StateJsonTest, EmptyDocumentIsWrittenExactly) {
  EXPECT_EQ(write_state(VigilState{}), kEmptyDocument);
  auto back = read_state(kEmptyDocument);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, VigilState{});
}

// Reading the written text must give an equal state, and writing that again must give the same
// bytes; this shows the writer is deterministic and the reader loses nothing the writer emits.
TEST(StateJsonTest, RoundTripIsByteExact) {
  const VigilState state = sample_state();
  const std::string text = write_state(state);
  auto back = read_state(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, state);
  EXPECT_EQ(write_state(*back), text);
}

TEST(StateJsonTest, StreamedTextEqualsTheWholeText) {
  // Enough components for several pieces, with and without many alerts. A name and a reference
  // of two mebibytes outgrow every buffer's first size.
  for (const auto& [components, alerts] : {std::pair{8000u, 0u}, std::pair{30000u, 20000u}}) {
    VigilState state = sample_state();
    const VigilComponent model = state.components.begin()->second;
    // Each i gives its own identifier: its four low bytes go, least significant first, into the
    // first four bytes of an otherwise zero UUID. For example, i = 258 gives 02 01 00 00.
    for (std::uint32_t i = 0; i < components; ++i) {
      brask_contracts::ids::Uuid::Bytes bytes{};
      for (int b = 0; b < 4; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      VigilComponent c = model;
      c.component_id = ComponentId(brask_contracts::ids::Uuid(bytes));
      state.components.emplace(c.component_id, c);
    }
    // Repeats the first alert, so sample_state must hold at least one.
    for (std::uint32_t i = 0; i < alerts; ++i) state.alerts.push_back(state.alerts.front());
    // 2 << 20 is 2,097,152 characters.
    state.alerts.back().target = QuillonTask{std::string(2 << 20, 'q')};
    state.components.begin()->second.name = std::string(2 << 20, 'n');
    const std::string whole = write_state(state);
    // Uses == inside EXPECT_TRUE so that a failure prints no megabytes of values.
    EXPECT_TRUE(read_state(whole) == state);
    std::string streamed;
    int pieces = 0;
    // The drain is called once per piece, and returning true asks for more.
    EXPECT_TRUE(write_state(state, [&](std::string_view piece) {
      streamed += piece;
      ++pieces;
      return true;
    }));
    // More than two pieces shows the text really was handed over in parts.
    EXPECT_GT(pieces, 2);
    // Compared whole, without a listing of the differences of megabytes of text.
    const auto [at, unused] = std::mismatch(streamed.begin(), streamed.end(), whole.begin(), whole.end());
    EXPECT_TRUE(streamed == whole) << "differ from byte " << (at - streamed.begin()) << " of " << whole.size();

    // A drain that fails stops the writing.
    int calls = 0;
    // On the first call ++calls > 1000 is false, so writing must stop after that one piece and
    // report false.
    EXPECT_FALSE(write_state(state, [&](std::string_view) { return ++calls > 1000; }));
    EXPECT_EQ(calls, 1);
  }
}

TEST(StateJsonTest, WritesRecordsFieldByFieldWithEscapes) {
  const std::string text = write_state(sample_state());
  // Maps come out in identifier order: the 0f... component before the a0... one.
  EXPECT_LT(text.find("\"0f000000-0000-4000-8000-000000000002\": {"),
            text.find("\"a0000000-0000-4000-8000-000000000001\": {"));
  // This is the name that sample_state gives one component, seen after escaping.
  EXPECT_NE(text.find(R"("name": "api \"edge\"\n\tline\u0001/é",)"), std::string::npos);
  EXPECT_NE(text.find("\"region\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"expected_interval_seconds\": -5,"), std::string::npos);
  // 18446744073709551615 is the largest u64; the line feed right after it shows that the last
  // member of a record carries no comma.
  EXPECT_NE(text.find("\"last_sequence\": 18446744073709551615\n"), std::string::npos);
  EXPECT_NE(text.find("\"acknowledged_at\": \"2024-05-01T10:06:00Z\",\n      \"resolved_at\": null,"),
            std::string::npos);
  EXPECT_NE(text.find("\"target\": {\n        \"target\": \"keldesk_notification\"\n      }\n"),
            std::string::npos);
  // A tag with a payload: the tag comes first, and then the other member.
  EXPECT_NE(text.find("\"target\": {\n        \"target\": \"smtp_by_reference\",\n"
                      "        \"secret_reference\": \"vault/smtp\"\n      }"),
            std::string::npos);
  // Each timeline entry is written as an array of three strings, one value per line.
  EXPECT_NE(text.find("\"timeline\": [\n        [\n          \"2024-05-01T10:05:00Z\",\n"
                      "          \"open\",\n          \"open\"\n        ],"),
            std::string::npos);
  EXPECT_NE(text.find("[\n      \"b\",\n      \"queue\",\n      \"queue_depth\"\n    ]"),
            std::string::npos);
}

// b gets a's components inserted from last to first and copies everything else, so equal output
// shows that the written order follows the keys, not insertion.
TEST(StateJsonTest, MapOrderDoesNotDependOnInsertionOrder) {
  VigilState a = sample_state();
  VigilState b;
  for (auto it = a.components.rbegin(); it != a.components.rend(); ++it) b.components.insert(*it);
  b.sources = a.sources;
  b.metadata_allowlist = a.metadata_allowlist;
  b.incidents = a.incidents;
  b.rules = a.rules;
  b.alerts = a.alerts;
  b.windows = a.windows;
  EXPECT_EQ(write_state(a), write_state(b));
}

TEST(StateJsonTest, ReadsLenientlyWhereTheFormatAllows) {
  // Identifier layouts and case, members in any order, unknown members at every level, absent
  // optional fields, later duplicate keys, repeated set elements, positional records.
  std::string component = replaced(kComponent, R"("region":null,)", R"("extra":{"deep":[1,{"x":null}]},)");
  // Two other spellings of one identifier, braced uppercase and urn form, must collapse into a
  // single set element.
  component = replaced(component, R"("dependencies":[])",
                       R"("dependencies":["{0F000000-0000-4000-8000-000000000002}",)"
                       R"("urn:uuid:0f000000-0000-4000-8000-000000000002"])");
  // Moves contract_version from the front of the record to the end, set to 7 and after updated_at,
  // to test member order.
  component = replaced(component, R"({"contract_version":1,)", "{") ;
  // 12:00+02:00 is 10:00Z, so the offset must be normalised on reading.
  component = replaced(component, R"("updated_at":"2024-05-01T10:00:00Z"})",
                       R"("updated_at":"2024-05-01T12:00:00+02:00","contract_version":7})");
  // The components map gives the same id twice, first as bare uppercase hex and then hyphenated;
  // the later entry, the altered component, must win.
  const std::string text = document(
      {{"components", "{\"A0000000000040008000000000000001\":" + kComponent + ",\"" +
                          std::string(kComponentKey) + "\":" + component + "}"},
       {"metadata_allowlist", R"({"33333333-3333-4333-8333-333333333333":["b","a","b"]})"},
       {"rules", "[" + replaced(kRule, R"({"target":"keldesk_notification"})",
                                R"({"secret_reference":"s","other":[1],"target":"smtp_by_reference"})") + "]"},
       {"windows", R"([["88888888-8888-4888-8888-888888888888","11111111-1111-4111-8111-111111111111",)"
                   R"("w",[],"2024-05-01T10:00:00Z","2024-05-01T11:00:00Z"]])"}});
  // An unknown top-level member, put before the known ones, must be skipped.
  auto state = read_state(replaced(text, "{\"components\"", "{\"unknown\":[[[]]],\"components\""));
  ASSERT_TRUE(state.has_value()) << state.error();
  ASSERT_EQ(state->components.size(), 1u);
  const VigilComponent& c = state->components.begin()->second;
  // A value of 7 shows that the later duplicate key replaced kComponent and that the moved field
  // was read.
  EXPECT_EQ(c.contract_version, 7);
  EXPECT_EQ(c.region, std::nullopt);
  EXPECT_EQ(c.updated_at.to_rfc3339(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(c.dependencies, std::set{id<ComponentId>("0f000000-0000-4000-8000-000000000002")});
  // ["b","a","b"] reads as the set {a, b}.
  EXPECT_EQ(state->metadata_allowlist.begin()->second, (std::set<std::string>{"a", "b"}));
  // The target object has its tag last and an unknown member, and must still read as the SMTP
  // variant.
  EXPECT_EQ(state->rules[0].target, NotifyTarget(SmtpByReference{"s"}));
  // The window was given as a positional array of six values; the title is the third.
  EXPECT_EQ(state->windows[0].title, "w");
  const std::string written = write_state(*state);
  // Writing gives the canonical lowercase hyphenated key, whatever spelling was read.
  EXPECT_NE(written.find("\"a0000000-0000-4000-8000-000000000001\": {"), std::string::npos);
  // The line feed right after the dependency shows it is the only element left.
  EXPECT_NE(written.find("\"0f000000-0000-4000-8000-000000000002\"\n"), std::string::npos);
}

// Whitespace after the closing brace is accepted; other trailing text is an error (see
// DocumentErrors).
TEST(StateJsonTest, ToleratesWhitespaceAfterTheDocument) {
  EXPECT_TRUE(read_state(std::string(kEmptyDocument) + "\n  \t\r\n").has_value());
}

// One input that read_state must reject, with the message that must come back.
struct ErrorCase {
  std::string input;
  std::string message;
  // The error points just past the first occurrence of this text (the end when empty).
  std::string after;
};

void expect_error(const ErrorCase& c) {
  // Labels each failure with its input, since the cases run in one loop.
  SCOPED_TRACE(c.input);
  auto state = read_state(c.input);
  ASSERT_FALSE(state.has_value());
  std::size_t column = c.input.size();
  if (!c.after.empty()) {
    const auto at = c.input.find(c.after);
    ASSERT_NE(at, std::string::npos) << c.after;
    column = at + c.after.size();
  }
  EXPECT_EQ(state.error(), c.message + " at line 1 column " + std::to_string(column));
}

TEST(StateJsonTest, DocumentErrors) {
  // A valid one-line document with every member empty.
  const std::string full = document({});
  // Empty or blank input fails at its end. A positional array of six members fails at its end;
  // eight members fail just past the eighth's opening bracket; a trailing comma is reported just
  // after the comma. A wrong element type inside a set is reported right after the element.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", ""},
      {"   ", "EOF while parsing a value", ""},
      {replaced(full, R"(,"windows":[])", ""), "missing field `windows`", ""},
      {replaced(full, R"("sources":{})", R"("sources":{},"sources":{})"), "duplicate field `sources`",
       R"("sources":{},"sources":)"},
      {full + "{}", "trailing characters", full + "{"},
      {"[{},{},{},{},[],[]]", "invalid length 6, expected struct VigilState with 7 elements", ""},
      {"[{},{},{},{},[],[],[],[]]", "trailing characters", "[{},{},{},{},[],[],[],["},
      {"[{},{},{},{},[],[],[],]", "trailing comma", "[{},{},{},{},[],[],[],]"},
      {"5", "invalid type: integer `5`, expected struct VigilState", ""},
      {"\"x\"", "invalid type: string \"x\", expected struct VigilState", ""},
      {document({{"components", "[]"}}), "invalid type: sequence, expected a map", "\"components\":["},
      {document({{"rules", "{}"}}), "invalid type: map, expected a sequence", "\"rules\":{"},
      {document({{"components", R"({"abc":{}})"}}), "UUID parsing failed: invalid length: found 3",
       R"("abc":)"},
      {document({{"metadata_allowlist", R"({"33333333-3333-4333-8333-333333333333":[1]})"}}),
       "invalid type: integer `1`, expected a string", "[1"},
  };
  // Each case is checked separately, so one failure does not stop the rest.
  for (const auto& c : cases) expect_error(c);
}

TEST(StateJsonTest, FieldErrors) {
  // The unknown-tag message always lists the four tags in the same order.
  const auto kUnknownTarget = [](const std::string& tag) {
    return "unknown variant `" + tag + "`, expected one of `keldesk_notification`, `quillon_task`, "
           "`ferrow_signed_webhook`, `smtp_by_reference`";
  };
  // u16 rejects 65536, one past its maximum, and -1, both reported just past the number. 1e400
  // overflows a double. The u64 and i64 cases are each one past their maximum. A missing field is
  // reported after its record's closing brace. An unknown tag is reported right after it is read,
  // even if a valid duplicate or invalid text such as tru follows.
  const ErrorCase cases[] = {
      {with_component_field(R"("contract_version":1)", R"("contract_version":65536)"),
       "invalid value: integer `65536`, expected u16", "65536"},
      {with_component_field(R"("contract_version":1)", R"("contract_version":-1)"),
       "invalid value: integer `-1`, expected u16", ":-1"},
      {with_component_field(R"("contract_version":1)", R"("contract_version":1.5)"),
       "invalid type: floating point `1.5`, expected u16", "1.5"},
      {with_component_field(R"("contract_version":1)", R"("contract_version":1e400)"),
       "number out of range", "1e400"},
      {with_component_field(R"("contract_version":1)", R"("contract_version":"1")"),
       "invalid type: string \"1\", expected u16", R"("contract_version":"1")"},
      {with_component_field(R"("contract_version":1)", R"("contract_version":null)"),
       "invalid type: null, expected u16", "null"},
      {with_component_field(R"("contract_version":1,)", ""), "missing field `contract_version`",
       R"("updated_at":"2024-05-01T10:00:00Z"})"},
      {with_component_field(R"("name":"api")", R"("name":true)"),
       "invalid type: boolean `true`, expected a string", "\"name\":true"},
      {with_component_field(R"("name":"api",)", ""), "missing field `name`", R"("updated_at":"2024-05-01T10:00:00Z"})"},
      {with_component_field(R"("status":"operational")", R"("status":"Degraded")"),
       "unknown variant `Degraded`, expected one of `operational`, `degraded`, `partial_outage`, "
       "`major_outage`, `maintenance`, `unknown`, `disabled`",
       R"("Degraded")"},
      {with_component_field(R"("component_type":"api")", R"("component_type":3)"),
       "invalid type: integer `3`, expected enum ComponentType", "\"component_type\":3"},
      {with_component_field(R"("product_id":"saltline")", R"("product_id":"")"),
       "invalid Slug identifier: must not be empty", R"("product_id":"")"},
      {with_component_field(R"("component_id":"a0000000-0000-4000-8000-000000000001")",
                            R"("component_id":"a0000000-0000-4000-8000-00000000000g")"),
       "UUID parsing failed: invalid character: found `g` at 36", "00000000000g\""},
      {with_component_field(R"("tenant_id":"11111111-1111-4111-8111-111111111111")", R"("tenant_id":1)"),
       "invalid type: integer `1`, expected a formatted UUID string", "\"tenant_id\":1"},
      {with_component_field(R"("dependencies":[])", R"("dependencies":"x")"),
       "invalid type: string \"x\", expected a sequence", R"("dependencies":"x")"},
      {with_component_field(R"("created_at":"2024-05-01T10:00:00Z")", R"("created_at":"2024-05-01T10:00:00")"),
       "validation failed: invalid RFC 3339 timestamp \"2024-05-01T10:00:00\": "
       "the 'offset hour' component could not be parsed",
       R"("2024-05-01T10:00:00")"},
      {with_component_field(R"("created_at":"2024-05-01T10:00:00Z")",
                            R"("created_at":"0000-01-01T00:30:00+01:00")"),
       "validation failed: invalid RFC 3339 timestamp \"0000-01-01T00:30:00+01:00\": "
       "year was not in range",
       R"("0000-01-01T00:30:00+01:00")"},
      {with_component_field(R"("created_at":"2024-05-01T10:00:00Z")", R"("created_at":{})"),
       "invalid type: map, expected an RFC 3339 date-time string", R"("created_at":{)"},
      {with_component("[1]"), "invalid length 1, expected struct VigilComponent with 12 elements", "[1]"},
      {with_component("7"), "invalid type: integer `7`, expected struct VigilComponent", ":7"},
      {document({{"sources", R"({"33333333-3333-4333-8333-333333333333":)" +
                                 replaced(kSource, R"("last_sequence":0)",
                                          R"("last_sequence":18446744073709551616)") + "}"}}),
       "invalid value: integer `18446744073709551616`, expected u64", "551616"},
      {document({{"sources", R"({"33333333-3333-4333-8333-333333333333":)" +
                                 replaced(kSource, R"("expected_interval_seconds":60)",
                                          R"("expected_interval_seconds":9223372036854775808)") + "}"}}),
       "invalid value: integer `9223372036854775808`, expected i64", "775808"},
      {document({{"incidents", R"({"44444444-4444-4444-8444-444444444444":)" +
                                   replaced(kIncident, R"(,"timeline":[["2024-05-01T10:00:00Z","open","open"]])", "") + "}"}}),
       "missing field `timeline`", R"("summary_redacted":"s"})"},
      {document({{"incidents", R"({"44444444-4444-4444-8444-444444444444":)" +
                                   replaced(kIncident, R"("open","open"]])", R"("open"]])") + "}"}}),
       "invalid length 2, expected a tuple of size 3", R"("open"])"},
      {document({{"incidents", R"({"44444444-4444-4444-8444-444444444444":)" +
                                   replaced(kIncident, R"("open","open"]])", R"("open","open","x"]])") + "}"}}),
       "trailing characters", R"("open","open",")"},
      {document({{"incidents", R"({"44444444-4444-4444-8444-444444444444":)" +
                                   replaced(kIncident, R"("severity":"minor")", R"("severity":"grave")") + "}"}}),
       "unknown variant `grave`, expected one of `info`, `minor`, `major`, `critical`", R"("grave")"},
      {document({{"rules", "[" + replaced(kRule, R"("enabled":true)", R"("enabled":"yes")") + "]"}}),
       "invalid type: string \"yes\", expected a boolean", R"("enabled":"yes")"},
      // An unknown tag is reported as soon as it is read, whatever follows it.
      {with_rule_target(R"({"target":"pager"})"), kUnknownTarget("pager"), R"({"target":"pager")"},
      {with_rule_target(R"({"target":"zz","target":"keldesk_notification"})"), kUnknownTarget("zz"),
       R"({"target":"zz")"},
      {with_rule_target(R"({"target":"zz","x":tru})"), kUnknownTarget("zz"), R"({"target":"zz")"},
      {with_rule_target(R"({"x":1})"), "missing field `target`", R"({"x":1})"},
      {with_rule_target(R"({"target":"smtp_by_reference"})"), "missing field `secret_reference`",
       R"({"target":"smtp_by_reference"})"},
      {with_rule_target(R"({"template_reference":5,"target":"quillon_task"})"),
       "invalid type: integer `5`, expected a string", R"({"template_reference":5)"},
      {with_rule_target(R"({"target":"keldesk_notification","target":"keldesk_notification"})"),
       "duplicate field `target`", R"("keldesk_notification","target":)"},
      {with_rule_target(R"(["keldesk_notification"])"),
       "invalid type: sequence, expected internally tagged enum NotifyTarget", R"("target":[)"},
  };
  // Each case is checked separately, so one failure does not stop the rest.
  for (const auto& c : cases) expect_error(c);
}

// -0 must read as integer zero in an unsigned field, a u16 field and a signed field, not as a
// float.
TEST(StateJsonTest, NegativeZeroIsAnIntegerInEveryField) {
  std::string text = with_component_field(R"("contract_version":1)", R"("contract_version":-0)");
  text = replaced(text, R"("sources":{})",
                  R"("sources":{"33333333-3333-4333-8333-333333333333":)" +
                      replaced(replaced(kSource, R"("last_sequence":0)", R"("last_sequence":-0)"),
                               R"("grace_period_seconds":30)", R"("grace_period_seconds":-0)") + "}");
  auto state = read_state(text);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->components.begin()->second.contract_version, 0);
  EXPECT_EQ(state->sources.begin()->second.last_sequence, 0u);
  EXPECT_EQ(state->sources.begin()->second.grace_period_seconds, 0);
}

TEST(StateJsonTest, PositionCountsLines) {
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {replaced(kEmptyDocument, "\"rules\": []", "\"rules\": [1]"),
       "invalid type: integer `1`, expected struct AlertRule at line 6 column 13"},
      // A line feed ends its line: reading that stops right after one stops at column 0.
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{\n  \"components\": {}\n", "EOF while parsing an object at line 3 column 0"},
      {with_rule_target("{\n        \"target\": \"zz\",\n        \"x\": 1\n      }"),
       "unknown variant `zz`, expected one of `keldesk_notification`, `quillon_task`, "
       "`ferrow_signed_webhook`, `smtp_by_reference` at line 2 column 22"},
  };
  // Compares whole messages, position included.
  for (const auto& c : cases) EXPECT_EQ(read_state(c.input).error(), c.message) << c.input;
}

}  // namespace
}  // namespace velkin_contracts
