// What velkind answers on each path:
//
//   POST /beat/{component}[?sequence=N&status=S]  a heartbeat, answered once it is on disk
//   GET  /                                        the status page (HTML)
//   GET  /status                                  the statuses, as `velkinctl --json status` lists them
//   GET  /metrics                                 Prometheus text exposition
//   GET  /healthz                                 200 "ok" while the process serves (no token needed)
//   GET  /readyz                                  200 "ok" while beats can be committed, else 503 and why
//                                                 (no token needed; both answer HEAD too)
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "access.hpp"
#include "http_server.hpp"
#include "metrics.hpp"
#include "receiver.hpp"
#include "velkin_status_page/page.hpp"

namespace velkind {

class Routes {
 public:
  // Runs a job on a thread that is neither the commit thread nor the server's.
  using Elsewhere = std::function<void(std::function<void()>)>;
  // With tokens, every request but those for /healthz and /readyz (and GET / with `public_page`)
  // must carry "Authorization: Bearer TOKEN" of a token whose scopes cover it. The tokens are read
  // at each request, on the server's thread, which is where they may be replaced (a reload).
  // `state` names the state file, whose directory readiness checks.
  // The page is rendered `elsewhere`.
  Routes(Receiver& receiver, Metrics& metrics, const Access& access, bool public_page, std::string state,
         Elsewhere elsewhere, velkin_status_page::PageOptions page = {}, const Outbox* outbox = nullptr,
         const SharedNotices* shared = nullptr);

  void operator()(const Request& request, const std::string& client, Reply reply) const;

 private:
  // The grant of the request's bearer token, or nullptr.
  [[nodiscard]] const Grant* grant_of(const Request& request) const;
  void beat(const Request& request, const std::string& client, std::string_view component, std::string_view query,
            const Grant* grant, Reply reply) const;
  [[nodiscard]] Response readiness() const;

  Receiver& receiver_;
  Metrics& metrics_;
  const Access& access_;
  const bool public_page_;
  const velkin_status_page::PageOptions page_;
  const std::string state_;  // the state file, whose directory readiness checks
  const Elsewhere elsewhere_;
  const Outbox* outbox_;          // when alerts are delivered
  const SharedNotices* shared_;   // the same, with a store: whose backlog /metrics shows
};

}  // namespace velkind
