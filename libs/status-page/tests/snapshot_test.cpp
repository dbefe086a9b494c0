// The page taken a slice of components at a time, with the document changing its records between
// the slices as a receiver's commits do, renders the bytes of the page taken at once.
#include <gtest/gtest.h>

#include "state_generator.hpp"
#include "velkin_status_page/page.hpp"

namespace velkin_status_page {
namespace {

TEST(PageSnapshotTest, SlicesRenderTheSamePageAsTheWhole) {
  const auto state = velkin_generator::generate_state(velkin_generator::DocumentSize::about_megabytes(0.5));
  const velkin_engine::SourceIndex sources(state);
  for (const char* at : {"2024-05-01T12:00:00Z", "2030-01-01T00:00:00Z"}) {
    SCOPED_TRACE(at);
    const auto now = *velkin_contracts::Timestamp::from_str(at);
    PageSnapshot taken(state, now);
    int slices = 1;
    while (!taken.add_components(state, sources, 97)) ++slices;
    EXPECT_GT(slices, 3);
    EXPECT_EQ(render(taken.take(), {}), render(state, now));
  }
}

}  // namespace
}  // namespace velkin_status_page
