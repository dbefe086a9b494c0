// The status listing made a slice of components at a time is the listing made at once.
#include <gtest/gtest.h>

#include "state_generator.hpp"
#include "velkin_reports/status.hpp"

namespace velkin_reports {
namespace {

TEST(StatusJsonTextTest, SlicesMakeTheSameListingAsTheWhole) {
  const auto state = velkin_generator::generate_state(velkin_generator::DocumentSize::about_megabytes(0.3));
  const velkin_engine::SourceIndex sources(state);
  const auto now = *velkin_contracts::Timestamp::from_str("2024-05-01T12:00:00Z");
  StatusJsonText text(now);
  while (!text.add_components(state, sources, 13)) {
  }
  EXPECT_EQ(text.take(), brask_contracts::json::to_compact(status_json(state, statuses_of(state, velkin_engine::statuses_at(state, now)))));
  StatusJsonText none(now);
  EXPECT_TRUE(none.add_components(velkin_contracts::VigilState{}, velkin_engine::SourceIndex(velkin_contracts::VigilState{}), 5));
  EXPECT_EQ(none.take(), "[]");
}

}  // namespace
}  // namespace velkin_reports
