/*
 * Tests heartbeat(), which takes an event naming a component, a source, a sequence, a reported
 * status, metadata and a time. The fixture holds one Unknown component with one source, and its
 * factory stamps events at noon_plus(10) reporting Degraded. The cases cover the sequence rule,
 * what an accepted beat writes, the metadata allowlist, and which error wins when several apply.
 */
#include "velkin_engine/heartbeat.hpp"

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velkin_engine {
namespace {

using namespace testing;

struct HeartbeatTest : ::testing::Test {
  VigilState state;
  // Members initialize in declaration order, so state must come before component and source, which
  // are built from it.
  ComponentId component = add_component(state, ComponentStatus::Unknown);
  SourceId source = source_of(state, component);

  HeartbeatEvent event(std::uint64_t sequence, std::map<std::string, std::string> metadata = {}) {
    return HeartbeatEvent{component, source, sequence, ComponentStatus::Degraded, std::move(metadata),
                          noon_plus(10)};
  }
};

TEST_F(HeartbeatTest, SequenceRule) {
  // A source that was never seen accepts any sequence. Once seen, a sequence must be strictly
  // greater than last_sequence, so a last value of the largest uint64 refuses every sequence. A
  // refusal leaves last_sequence as it was.
  const struct {
    bool seen;
    std::uint64_t last;
    std::uint64_t sequence;
    bool accepted;
  } cases[] = {
      {false, 0, 0, true},   // first heartbeat: any sequence, zero included
      {false, 9, 3, true},   // never seen: even below the stored last_sequence
      {true, 5, 5, false},   // the same sequence
      {true, 5, 4, false},   // a lower one
      {true, 5, 6, true},    // the next one
      {true, 5, 500, true},  // gaps are fine
      {true, 18446744073709551615u, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seen << " " << c.last << " " << c.sequence);
    HeartbeatSource& s = state.sources[source];
    // Whether a source counts as seen depends on last_seen_at, not on last_sequence.
    s.last_seen_at = c.seen ? std::optional(kNoon) : std::nullopt;
    s.last_sequence = c.last;
    auto result = heartbeat(state, event(c.sequence));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result.error(), VigilError(StaleHeartbeat{c.sequence, c.last}));
      EXPECT_EQ(state.sources[source].last_sequence, c.last);
    }
  }
  EXPECT_EQ(VigilError(StaleHeartbeat{5, 5}).message(), "stale heartbeat: sequence 5 <= last seen 5");
}

TEST_F(HeartbeatTest, AcceptedHeartbeatWritesSourceAndComponent) {
  // An accepted beat writes the event's status over any stored one, Disabled included.
  state.components[component].status = ComponentStatus::Disabled;
  ASSERT_TRUE(heartbeat(state, event(7)));
  EXPECT_EQ(state.sources[source].last_seen_at, noon_plus(10));
  EXPECT_EQ(state.sources[source].last_sequence, 7u);
  EXPECT_EQ(state.components[component].status, ComponentStatus::Degraded);
  EXPECT_EQ(state.components[component].updated_at, noon_plus(10));
}

TEST_F(HeartbeatTest, MetadataAllowlist) {
  const struct {
    // With no allowlist entry, every key is refused, and an empty set refuses every key too. Keys
    // compare case-sensitively. The error names the first refused key in map order, such as "a"
    // before "b", and a refusal leaves the document equal to its copy.
    std::optional<std::set<std::string>> allowed;  // absent: no allowlist entry
    std::map<std::string, std::string> metadata;
    std::optional<std::string> refused;
  } cases[] = {
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {{"b", "1"}, {"a", "1"}}, "a"},
      {std::set<std::string>{}, {{"queue_depth", "1"}}, "queue_depth"},
      {std::set<std::string>{"queue_depth"}, {{"queue_depth", "anything"}}, std::nullopt},
      {std::set<std::string>{"queue_depth"}, {{"a", ""}, {"queue_depth", ""}, {"zz", ""}}, "a"},
      {std::set<std::string>{"queue_depth"}, {{"Queue_depth", "1"}}, "Queue_depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused.value_or("accepted"));
    // Each case works on a copy, so allowlist edits do not carry over to the next case.
    VigilState fresh = state;
    if (c.allowed) {
      fresh.metadata_allowlist[source] = *c.allowed;
    } else {
      fresh.metadata_allowlist.erase(source);
    }
    const VigilState before = fresh;
    auto result = heartbeat(fresh, event(1, c.metadata));
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), VigilError(MetadataKeyNotAllowed{*c.refused}));
      EXPECT_EQ(fresh, before);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  EXPECT_EQ(VigilError(MetadataKeyNotAllowed{"a"}).message(),
            "heartbeat metadata key 'a' is not in the source allowlist (unknown fields are rejected)");
}

TEST_F(HeartbeatTest, ChecksComeInOrder) {
  // Stale beats bad metadata.
  state.sources[source].last_seen_at = kNoon;
  state.sources[source].last_sequence = 5;
  // Staleness is checked before metadata.
  EXPECT_EQ(heartbeat(state, event(5, {{"bad", "x"}})).error(), VigilError(StaleHeartbeat{5, 5}));

  // An unknown source beats an unknown component.
  HeartbeatEvent lost = event(9);
  lost.source_id = SourceId::new_id();
  lost.component_id = ComponentId::new_id();
  // An unknown source is reported before an unknown component.
  EXPECT_EQ(heartbeat(state, lost).error(), VigilError(UnknownSource{lost.source_id}));
  EXPECT_EQ(VigilError(UnknownSource{lost.source_id}).message(),
            "unknown heartbeat source " + lost.source_id.to_string());

  // A known source with an unknown component: the source keeps the update.
  HeartbeatEvent orphan = event(9);
  orphan.component_id = ComponentId::new_id();
  EXPECT_EQ(heartbeat(state, orphan).error().message(),
            "unknown component " + orphan.component_id.to_string());
  // After this, a resend of the same event would be stale, since 9 is not greater than the stored
  // 9.
  EXPECT_EQ(state.sources[source].last_sequence, 9u);
  EXPECT_EQ(state.sources[source].last_seen_at, noon_plus(10));
  EXPECT_EQ(state.components[component].status, ComponentStatus::Unknown);
}

}  // namespace
}  // namespace velkin_engine
