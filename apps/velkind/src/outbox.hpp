// The outbox beside the state file (STATE.outbox): every notification to deliver and every
// outcome, one JSON line each, flushed to disk before the state that fired them is saved, and
// read back at start, so that delivery is at least once and survives restarts.
//
//   {"op":"pending","key":"…","receiver":"chat","first_at":1765600000,"body":{…}}
//   {"op":"done","key":"…","receiver":"chat","outcome":"delivered"}
//   {"op":"silent","component":"…"}   {"op":"back","component":"…"}
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velkin_contracts/ids.hpp"

namespace velkind {

// One notification to one receiver.
struct Delivery {
  std::string key;       // the idempotency key: the alert's id, or the silence's
  std::string receiver;  // the receiver's name
  std::string body;      // the JSON object sent
  std::int64_t first_at = 0;  // unix seconds when it was first queued
};

class Outbox {
 public:
  // Reads the outbox back (a damaged line, the last one torn by a crash say, is logged and passed
  // over) and rewrites it with only what is still pending. Failures: "{} (os error {})".
  [[nodiscard]] static std::expected<Outbox, std::string> open(const std::string& path);
  Outbox(Outbox&& other) noexcept;
  ~Outbox();

  // Appends and flushes to disk: deliveries queued, and components found silent or back.
  [[nodiscard]] std::expected<void, std::string> add(const std::vector<Delivery>& deliveries,
                                                     const std::vector<velkin_contracts::ComponentId>& silent,
                                                     const std::vector<velkin_contracts::ComponentId>& back);
  // Appends an outcome (delivered, rejected, given up); the delivery is no longer pending.
  void done(const Delivery& delivery, std::string_view outcome);

  [[nodiscard]] std::vector<Delivery> pending() const;
  [[nodiscard]] std::set<velkin_contracts::ComponentId> silent() const;

 private:
  Outbox() = default;
  [[nodiscard]] std::expected<void, std::string> append(const std::string& lines);
  // Replaces the file (crash-safely) with what is pending and who is silent.
  [[nodiscard]] std::expected<void, std::string> compact();

  static constexpr std::size_t kCompactAfterLines = 64;

  std::string path_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<Delivery> pending_;  // in the order queued
  std::set<velkin_contracts::ComponentId> silent_;
  std::size_t lines_ = 0;  // in the file
};

}  // namespace velkind
