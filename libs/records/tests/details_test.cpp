/*
 * Tests for the detail parsers: labels, free detail text, availability targets and label
 * selectors. Each test feeds literal inputs and checks which ones parse, what value comes back,
 * and for detail text the exact error message. Selector cases are matched against one fixed label
 * map.
 */
#include "velkin_contracts/details.hpp"

#include <gtest/gtest.h>

namespace velkin_contracts {
namespace {

TEST(DetailsTest, LabelsAndTextsAreCheckedAsWritten) {
  // The key and value are split at the first '=', so the value may be empty or may itself contain
  // '='.
  EXPECT_EQ(parse_label("team=payments"), (std::pair<std::string, std::string>{"team", "payments"}));
  EXPECT_EQ(parse_label("app.kubernetes.io/name="), (std::pair<std::string, std::string>{"app.kubernetes.io/name", ""}));
  EXPECT_EQ(parse_label("env=a=b")->second, "a=b");
  // Refused inputs: no '=', an empty key, a key starting with '-', a space in the key, a tab in
  // the value, and a multi-byte control character in the value.
  for (const char* wrong : {"team", "=payments", "-team=x", "te am=x", "team=a\tb", "team=\xC2\x85"}) {
    EXPECT_FALSE(parse_label(wrong)) << wrong;
  }
  EXPECT_EQ(parse_label("t=\xC3\xA9t\xC3\xA9")->second, "\xC3\xA9t\xC3\xA9");  // any text but control characters
  // A 64-byte key is refused, so key length is bounded below that.
  EXPECT_FALSE(parse_label(std::string(64, 'k') + "=v"));
  // The error starts with the subject the caller passes and names the byte limit.
  EXPECT_EQ(check_detail_text("the owner", std::string(2000, 'x'), kDetailTextBytes).error(),
            "the owner is longer than 1024 bytes");
  // A lone 0xFF byte is never valid UTF-8, so the encoding check rejects it.
  EXPECT_EQ(check_detail_text("the owner", "\xFF", kDetailTextBytes).error(), "the owner is not UTF-8 text");
}

TEST(DetailsTest, AvailabilityTargetsArePercentages) {
  // One trailing '%' is allowed. The accepted range excludes 0 and includes 100.
  EXPECT_EQ(parse_slo("99.9"), 99.9);
  EXPECT_EQ(parse_slo("99.95%"), 99.95);
  EXPECT_EQ(parse_slo("100"), 100.0);
  for (const char* wrong : {"0", "100.1", "-5", "abc", "", "99.9%%", "1e3", "nan", "inf"}) EXPECT_FALSE(parse_slo(wrong)) << wrong;
  // Whole numbers print without a fractional part.
  EXPECT_EQ(slo_text(99.9), "99.9");
  EXPECT_EQ(slo_text(100), "100");
}

TEST(DetailsTest, SelectorsTakeEveryTerm) {
  const std::map<std::string, std::string> labels{{"team", "payments"}, {"env", "prod"}};
  // Within one text, comma-separated terms must all hold. Across several texts the terms must also
  // all hold. A bare key only needs the key to be present, '!=' also holds when the key is absent,
  // and an empty list matches anything.
  const struct {
    std::vector<std::string> texts;
    bool matches;
  } cases[] = {
      {{"team=payments"}, true},        {{"team=search"}, false},        {{"team"}, true},
      {{"tier"}, false},                {{"team=payments,env=prod"}, true}, {{"team=payments", "env=dev"}, false},
      {{"env!=dev"}, true},             {{"env!=prod"}, false},          {{"tier!=gold"}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    const auto selector = parse_selector(c.texts);
    ASSERT_TRUE(selector) << selector.error();
    EXPECT_EQ(selector->matches(labels), c.matches) << (c.texts.empty() ? "" : c.texts.front());
  }
  // Passing nullptr means there are no labels: a presence term fails, while a '!=' term still
  // holds.
  EXPECT_TRUE(parse_selector({"tier"})->matches(nullptr) == false);
  EXPECT_TRUE(parse_selector({"tier!=gold"})->matches(nullptr));
  // An empty term between commas and an empty key are both parse errors.
  EXPECT_FALSE(parse_selector({"team=a,,env=b"}));
  EXPECT_FALSE(parse_selector({"=x"}));
}

}  // namespace
}  // namespace velkin_contracts
