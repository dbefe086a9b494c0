// The status page: one self-contained HTML document rendered from a state at an instant. It
// loads nothing from outside (inline CSS and SVG, no script, a Content-Security-Policy that
// forbids every outside load) and escapes every text that came from a user.
//
// It shows what `velkinctl status` would show at that instant (the freshness pass is applied in
// a view; the document given is not changed): a banner with the worst effective status, the
// components worst first (the operational ones counted per kind, their full list folded), open
// incidents with their timelines and those resolved or cancelled in the last 14 days,
// maintenance windows, the latest alerts, and 90 days of uptime per component derived from
// its incidents.
#pragma once

#include <cstdint>
#include <string>

#include "velkin_contracts/state.hpp"

namespace velkin_status_page {

struct PageOptions {
  std::int64_t refresh_seconds = 0;  // a browser loads the page again this often; 0 for never
};

[[nodiscard]] std::string render(const velkin_contracts::VigilState& state, const velkin_contracts::Timestamp& now,
                                 const PageOptions& options = {});

}  // namespace velkin_status_page
