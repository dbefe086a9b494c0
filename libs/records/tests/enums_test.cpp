/*
 * Tests for the enum helpers: text forms, labels, declared positions and ordering, exact and
 * lenient parsing, and the message for an unknown text.
 */
#include "velkin_contracts/enums.hpp"

#include <gtest/gtest.h>

namespace velkin_contracts {
namespace {

TEST(EnumsTest, TextsLabelsAndPositions) {
  // to_text gives the snake_case form, while label gives the enumerator's own name.
  EXPECT_EQ(to_text(ComponentStatus::PartialOutage), "partial_outage");
  EXPECT_EQ(label(ComponentStatus::PartialOutage), "PartialOutage");
  EXPECT_EQ(to_text(ComponentType::ExternalDependency), "external_dependency");
  // The declared position is fixed, so inserting an enumerator before Storage breaks this check.
  EXPECT_EQ(static_cast<int>(ComponentType::Storage), 8);
  EXPECT_EQ(label(IncidentStatus::Acknowledged), "Acknowledged");
  EXPECT_EQ(to_text(IncidentSeverity::Critical), "critical");
  // Comparisons follow declaration order, so reordering enumerators changes these results.
  EXPECT_LT(ComponentStatus::MajorOutage, ComponentStatus::Disabled);
  EXPECT_LT(IncidentStatus::Monitoring, IncidentStatus::Resolved);
}

TEST(EnumsTest, ParsingIsExactAndCaseSensitive) {
  // Only the exact text form parses. A capital letter, surrounding space or the label form all
  // give nullopt.
  EXPECT_EQ(from_text<ComponentStatus>("degraded"), ComponentStatus::Degraded);
  EXPECT_EQ(from_text<ComponentStatus>("Degraded"), std::nullopt);
  EXPECT_EQ(from_text<ComponentStatus>(" degraded"), std::nullopt);
  EXPECT_EQ(from_text<ComponentType>("backup_job"), ComponentType::BackupJob);
  EXPECT_EQ(from_text<IncidentStatus>("cancelled"), IncidentStatus::Cancelled);
  EXPECT_EQ(from_text<IncidentSeverity>("Major"), std::nullopt);
}

// velkin and velkind take the spellings each program prints; velkinctl keeps to the text form.
TEST(EnumsTest, AnySpellingPeopleUseNamesTheValue) {
  // Case is ignored, '_', '-', spaces and runs of spaces all separate words, surrounding space is
  // trimmed, and capital letters can mark word boundaries.
  for (const char* spelling : {"major_outage", "major-outage", "Major outage", "MajorOutage", "MAJOR_OUTAGE",
                               "major  outage", " Major-Outage "}) {
    EXPECT_EQ(from_any_spelling<ComponentStatus>(spelling), ComponentStatus::MajorOutage) << spelling;
  }
  EXPECT_EQ(from_any_spelling<IncidentStatus>("Investigating"), IncidentStatus::Investigating);
  EXPECT_EQ(from_any_spelling<ComponentType>("GatewayWorker"), ComponentType::GatewayWorker);
  // The words must be separated and complete: run-together words, a plural, an empty text, a lone
  // separator or a trailing double separator are all refused.
  for (const char* wrong : {"majoroutage", "major_outages", "", "-", "major__"}) {
    EXPECT_EQ(from_any_spelling<ComponentStatus>(wrong), std::nullopt) << wrong;
  }
}

TEST(EnumsTest, UnknownVariantListsEveryTextForm) {
  // Every text form is listed in declaration order, each one in backticks.
  EXPECT_EQ(unknown_variant_message<IncidentSeverity>("grave"),
            "unknown variant `grave`, expected one of `info`, `minor`, `major`, `critical`");
  EXPECT_EQ(unknown_variant_message<ComponentStatus>("up"),
            "unknown variant `up`, expected one of `operational`, `degraded`, `partial_outage`, "
            "`major_outage`, `maintenance`, `unknown`, `disabled`");
}

}  // namespace
}  // namespace velkin_contracts
