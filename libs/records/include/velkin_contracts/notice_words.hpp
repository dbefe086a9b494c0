// The enumerations of notifications that more than one program reads or writes (the receivers
// file, the notices' bodies, the outbox, the store), each with its text form as EnumTexts gives
// the model's own: what a notice tells, how a route groups notices, while when an outage is
// repeated, and of which components silence is told.
//
//   to_text(NoticeKind::Resolved);             // "resolved"
//   from_text<GroupBy>("dependency_root");    // GroupBy::DependencyRoot
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "velkin_contracts/enums.hpp"

namespace velkin_contracts {

enum class NoticeKind : std::uint8_t { Firing, Repeat, Resolved, Silent, Back };
// Which notices to one receiver go as one delivery: each alone, those of one component, of one
// rule, or of one failing component and those that fail through it.
enum class GroupBy : std::uint8_t { None, Component, Rule, DependencyRoot };
enum class RepeatWhile : std::uint8_t { Unacknowledged, Always };
enum class SilenceFor : std::uint8_t { All, Rules };
// Whether a dependency's outage (or maintenance) holds its dependents' notices.
enum class Inhibit : std::uint8_t { Dependencies, None };

template <>
struct EnumTexts<NoticeKind> {
  static constexpr std::string_view kTypeName = "NoticeKind";
  static constexpr std::array<std::string_view, 5> kTexts = {"firing", "repeat", "resolved", "silent", "back"};
};

template <>
struct EnumTexts<GroupBy> {
  static constexpr std::string_view kTypeName = "GroupBy";
  static constexpr std::array<std::string_view, 4> kTexts = {"none", "component", "rule", "dependency_root"};
};

template <>
struct EnumTexts<RepeatWhile> {
  static constexpr std::string_view kTypeName = "RepeatWhile";
  static constexpr std::array<std::string_view, 2> kTexts = {"unacknowledged", "always"};
};

template <>
struct EnumTexts<SilenceFor> {
  static constexpr std::string_view kTypeName = "SilenceFor";
  static constexpr std::array<std::string_view, 2> kTexts = {"all", "rules"};
};

template <>
struct EnumTexts<Inhibit> {
  static constexpr std::string_view kTypeName = "Inhibit";
  static constexpr std::array<std::string_view, 2> kTexts = {"dependencies", "none"};
};

}  // namespace velkin_contracts
