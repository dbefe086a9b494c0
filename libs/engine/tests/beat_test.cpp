/*
 * Tests beat, the text-level heartbeat entry, both by walking the sources and through a
 * SourceIndex. It checks the order of beat's checks, that every refusal leaves the document
 * unchanged, and how a missing sequence follows the last one. It also checks that the index finds
 * every source of a component with the lowest id first.
 */
#include "velkin_engine/beat.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velkin_engine {
namespace {

using namespace testing;

// The checks in their order, each leaving the document as it was; by a walk through the
// sources and through an index alike.
TEST(BeatTest, ChecksInOrderAndRefusalsChangeNothing) {
  VigilState state;
  const ComponentId api = add_component(state, ComponentStatus::Unknown);
  const ComponentId stranger = ComponentId::new_id();
  const SourceIndex index(state);
  using Reason = BeatRefused::Reason;
  // The checks run in this order: a source for the component, then the status text, then the
  // sequence, so the stranger with a bad status is refused for its source. 'Degraded' is refused
  // where 'degraded' is accepted. A missing sequence takes the last plus one, and after UINT64_MAX
  // there is none, so it is refused instead of wrapping to 0.
  const struct {
    ComponentId component;
    const char* status;
    std::optional<std::uint64_t> sequence;
    std::optional<Reason> refused;
    const char* message;
  } cases[] = {
      {stranger, "nonsense", 1, Reason::NoSource, "no heartbeat source for that component"},
      {api, "Degraded", 1, Reason::UnknownStatus, "unknown status 'Degraded'"},
      {api, "degraded", 4, std::nullopt, ""},
      {api, "operational", 4, Reason::Heartbeat, "stale heartbeat: sequence 4 <= last seen 4"},
      {api, "operational", std::nullopt, std::nullopt, ""},  // 5: the last one + 1
      {api, "operational", UINT64_MAX, std::nullopt, ""},
      {api, "operational", std::nullopt, Reason::NoNextSequence,
       "no sequence follows 18446744073709551615: send one, or reset the source's with velkin reset-sequence"},
  };
  for (const bool indexed : {false, true}) {
    // Each pass starts from the same copy, so the walked and indexed runs meet identical
    // sequences.
    VigilState s = state;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << indexed << " " << c.status);
      const VigilState before = s;
      auto result = indexed ? beat(s, index, c.component, c.status, c.sequence, kNoon)
                            : beat(s, c.component, c.status, c.sequence, kNoon);
      if (c.refused) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().reason, *c.refused);
        EXPECT_EQ(result.error().message, c.message);
        // A refused beat must leave every part of the document as before.
        EXPECT_EQ(s, before);
      } else {
        EXPECT_TRUE(result);
      }
    }
    EXPECT_EQ(s.sources.at(source_of(s, api)).last_sequence, UINT64_MAX);
  }
}

TEST(BeatTest, TheIndexFindsEverySourceOfEachComponentTheFirstFirst) {
  VigilState state;
  const ComponentId api = add_component(state, ComponentStatus::Unknown);
  // A second source of the same component, before and after the first in identifier order.
  const SourceId low = *SourceId::from_str("00000000-0000-4000-8000-000000000000");
  const SourceId high = *SourceId::from_str("ffffffff-ffff-4fff-bfff-ffffffffffff");
  for (const SourceId& extra : {low, high}) {
    HeartbeatSource& source = state.sources[extra];
    source.source_id = extra;
    source.component_id = api;
  }
  state.sources[high].last_seen_at = noon_plus(5);
  state.sources[low].last_seen_at = kNoon;
  const SourceIndex index(state);
  EXPECT_EQ(index.first(api), low);
  EXPECT_EQ(first_source(state, api), low);
  ASSERT_EQ(index.of(api).size(), 3u);
  EXPECT_EQ(index.of(api).back().source, high);
  EXPECT_EQ(index.last_beat(api), noon_plus(5));  // the latest of any source
  EXPECT_EQ(index.first(ComponentId::new_id()), std::nullopt);
  EXPECT_TRUE(index.of(ComponentId::new_id()).empty());
  VigilState walked = state, indexed = state;
  ASSERT_TRUE(beat(walked, api, "degraded", 1, kNoon));
  // Beating through a fresh index of the same document gives the same document as the walk, and
  // the beat lands on the lowest-id source.
  ASSERT_TRUE(beat(indexed, SourceIndex(indexed), api, "degraded", 1, kNoon));
  EXPECT_EQ(walked, indexed);
  EXPECT_EQ(indexed.sources.at(low).last_sequence, 1u);
}

}  // namespace
}  // namespace velkin_engine
