// A fleet run through commits on a fixed clock as velkind runs them (beats, the rules a change
// concerns, the scheduled evaluation), with what the outbox remembers between them: the outages
// told and the components told silent. Each commit gives back what it told, as lines
// "KIND NAME -> RECEIVER" in the order decided.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "velkin_engine/changes.hpp"
#include "velkin_notice_policy/policy.hpp"

namespace velkin_notice_policy::testing {

using namespace velkin_engine::testing;

// Receivers whose checks pass: what a file's text alone says.
inline Receivers receivers_of(const std::string& json) {
  const ReceiverChecks pass{[](const std::string&) { return std::optional<std::string>(); },
                            [](const std::string&) { return std::optional<std::string>(); },
                            [](const std::string&) { return std::optional<std::string>(); }};
  auto parsed = Receivers::parse(json, pass);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? std::move(*parsed) : Receivers{};
}

inline std::string member(const std::string& body, const std::string& name) {
  const auto at = body.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return body.substr(from, body.find('"', from) - from);
}

class Commits {
 public:
  explicit Commits(const std::string& receivers) : receivers_(receivers_of(receivers)) {}

  VigilState state;
  std::vector<ComponentId> muted;  // in any order
  Threads threads;
  std::set<ComponentId> silent;
  std::set<ComponentId> heard;  // ever heard, as the receiver keeps them
  std::vector<Delivery> sent;  // every delivery decided, in order

  // A component heard at noon (sequence 1), with a rule unless `rule` is false.
  ComponentId add(const std::string& name, std::set<ComponentId> dependencies = {}, bool rule = true) {
    const ComponentId id = add_component(state, ComponentStatus::Operational, std::move(dependencies), name);
    auto& source = state.sources.at(source_of(state, id));
    source.last_seen_at = kNoon;
    source.last_sequence = 1;
    if (rule) add_rule(state, id);
    return id;
  }
  // A component registered at noon whose sender is not wired yet: never heard.
  ComponentId add_new(const std::string& name, std::set<ComponentId> dependencies = {}) {
    const ComponentId id = add_component(state, ComponentStatus::Unknown, std::move(dependencies), name);
    add_rule(state, id);
    return id;
  }
  const ComponentId& id(const std::string& name) const {
    for (const auto& [id, c] : state.components) {
      if (c.name == name) return id;
    }
    throw std::runtime_error("no component " + name);
  }

  // One commit `seconds` after noon: the beats ({name, status}), then the scheduled evaluation.
  std::vector<std::string> commit(std::int64_t seconds, const std::vector<std::pair<std::string, std::string>>& beats,
                                  bool evaluate) {
    const Timestamp now = noon_plus(seconds);
    const velkin_engine::SourceIndex sources(state);
    velkin_engine::AlertIndex alerts(state);
    velkin_engine::Changes changes;
    const std::size_t first = state.alerts.size();
    bool changed = false;
    std::vector<ComponentId> beaten;
    for (const auto& [name, status] : beats) {
      const ComponentId c = id(name);
      const ComponentStatus before = state.components.at(c).status;
      const auto written = velkin_engine::beat(state, sources, c, status, std::nullopt, now, changes);
      EXPECT_TRUE(written) << name;
      if (!written) continue;
      if (*written != before) {
        velkin_engine::evaluate_changed(state, alerts, {c}, now, changes);
        changed = true;
      }
      beaten.push_back(c);
    }
    if (evaluate) velkin_engine::evaluation(state, alerts, now, changes);
    std::vector<ComponentId> sorted_muted = muted;
    std::sort(sorted_muted.begin(), sorted_muted.end());
    const Decisions decided = decide(
        {state, sources, alerts,
         std::span<const AlertEvent>(state.alerts.begin() + static_cast<std::ptrdiff_t>(first), state.alerts.end()),
         receivers_, now, sorted_muted, threads, silent, beaten, evaluate, changed, nullptr, &heard});
    held_back += decided.held_back;
    std::vector<std::string> told;
    for (const Told* t : {&decided.outages, &decided.silence}) {
      for (const Thread& thread : t->threads) threads.insert_or_assign(thread.rule, thread);
      for (const RuleId& rule : t->forgotten) threads.erase(rule);
      for (const ComponentId& c : t->silent) silent.insert(c);
      for (const ComponentId& c : t->back) silent.erase(c);
      heard.insert(t->heard.begin(), t->heard.end());
      for (const Delivery& d : t->deliveries) {
        told.push_back(member(d.body, "kind") + " " + member(d.body, "name") + " -> " + d.receiver);
        sent.push_back(d);
      }
    }
    return told;
  }

  std::uint64_t held_back = 0;

 private:
  Receivers receivers_;
};

// A commit of a table: when, the beats, whether it evaluates, and what it tells.
struct Step {
  std::int64_t at;
  std::vector<std::pair<std::string, std::string>> beats;
  bool evaluate;
  std::vector<std::string> told;
};

inline void run_steps(Commits& commits, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE("at +" + std::to_string(step.at) + "s");
    std::vector<std::string> told = commits.commit(step.at, step.beats, step.evaluate);
    std::vector<std::string> expected = step.told;
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(told, expected);
  }
}

}  // namespace velkin_notice_policy::testing
