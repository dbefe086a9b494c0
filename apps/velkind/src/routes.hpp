// What velkind answers on each path:
//
//   POST /beat/{component}[?sequence=N&status=S]  a heartbeat, answered once it is on disk
//   GET  /                                        the status page (HTML)
//   GET  /status                                  the statuses, as `velkinctl --json status` lists them
//   GET  /metrics                                 Prometheus text exposition
//   GET  /healthz                                 200 "ok" while the last commit succeeded (no token needed)
#pragma once

#include <optional>
#include <string>

#include "http_server.hpp"
#include "metrics.hpp"
#include "receiver.hpp"

namespace velkind {

class Routes {
 public:
  // With a token, every request but GET /healthz must carry "Authorization: Bearer TOKEN".
  Routes(Receiver& receiver, Metrics& metrics, std::optional<std::string> token, const Outbox* outbox = nullptr);

  void operator()(const Request& request, Reply reply) const;

 private:
  [[nodiscard]] bool authorized(const Request& request) const;
  void beat(const Request& request, std::string_view component, std::string_view query, Reply reply) const;

  Receiver& receiver_;
  Metrics& metrics_;
  std::optional<std::string> token_;
  const Outbox* outbox_;  // when alerts are delivered
};

}  // namespace velkind
