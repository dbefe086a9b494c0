// A component's details as JSON: one object with the members it has (labels, owner,
// description, display_name, slo), as the details file, `velkin show --json` and a store hold it.
//
//   {"display_name":"Payments API","labels":{"env":"prod","team":"payments"},"slo":99.9}
#pragma once

#include <expected>

#include "brask_contracts/json/error.hpp"
#include "brask_contracts/json/reader.hpp"
#include "brask_contracts/json/value.hpp"
#include "velkin_contracts/details.hpp"

namespace velkin_contracts {

[[nodiscard]] brask_contracts::json::Value::Object details_json(const ComponentDetails& details);
[[nodiscard]] brask_contracts::json::Value::Object labels_json(const std::map<std::string, std::string>& labels);

// Reads one member of a details object into `details`: false when `key` is not one of its
// members (the caller reads or skips it). Each value is checked as check_details does.
[[nodiscard]] std::expected<bool, brask_contracts::json::Error> read_details_member(
    brask_contracts::json::Reader& reader, std::string_view key, ComponentDetails& details);
// A labels object: {"KEY":"VALUE",...}.
[[nodiscard]] std::expected<std::map<std::string, std::string>, brask_contracts::json::Error> read_labels(
    brask_contracts::json::Reader& reader);

}  // namespace velkin_contracts
