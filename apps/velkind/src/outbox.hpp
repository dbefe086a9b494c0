// The outbox beside the state file (STATE.outbox): every notification to deliver and every
// outcome, one JSON line each, flushed to disk before the state that fired them is saved, and
// read back at start, so that delivery is at least once and survives restarts.
//
//   {"op":"pending","key":"…","receiver":"chat","first_at":1765600000,"alert":"…","body":{…}}
//   {"op":"pending",…,"group":"…","group_by":"component","group_label":"orders-db","due":1765600010}
//   {"op":"done","key":"…","receiver":"chat","outcome":"delivered"}
//   {"op":"silent","component":"…"}   {"op":"back","component":"…"}
//   {"op":"thread","rule":"…","component":"…","started_at":"…","opened_by":"…","latest_alert":"…",
//    "receivers":["chat"],"told_at":1765600000,"notices":1,"quiet_since":1765600300,"resolved":false}
//   {"op":"forget","rule":"…"}
//
// A commit's notices and the threads they advance are appended together, the notices first.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "threads.hpp"
#include "velkin_contracts/ids.hpp"

namespace velkind {

// The version of the notifications' JSON, which every payload carries as "version".
inline constexpr std::int64_t kPayloadVersion = 1;

// One notification to one receiver.
struct Delivery {
  std::string key;       // the idempotency key: the alert's id, or the silence's
  std::string receiver;  // the receiver's name
  std::string body;      // the JSON object sent
  std::int64_t first_at = 0;  // unix seconds when it was first queued
  std::string alert;          // the alert it tells of, which the state must hold for it to be told
  // A notice that goes with the others of its group: the group (empty: alone), how it groups
  // ("component", "rule", "dependency_root"), whom it is about (a name), and when it is sent.
  std::string group, group_by, group_label;
  std::int64_t due = 0;
};

// A delivery as the outbox records it (its pending line, without the line's end), and back
// (std::nullopt when the text is not one).
[[nodiscard]] std::string entry_of(const Delivery& delivery);
[[nodiscard]] std::optional<Delivery> delivery_of(std::string_view entry);
// A thread the same way.
[[nodiscard]] std::string entry_of(const Thread& thread);
[[nodiscard]] std::optional<Thread> thread_of(std::string_view entry);

class Outbox {
 public:
  // Reads the outbox back (a damaged line, the last one torn by a crash say, is logged and passed
  // over) and rewrites it with only what is still pending. Failures: "{} (os error {})".
  [[nodiscard]] static std::expected<Outbox, std::string> open(const std::string& path);
  Outbox(Outbox&& other) noexcept;
  ~Outbox();

  // What one commit adds, appended and flushed to disk at once.
  struct Additions {
    std::vector<Delivery> deliveries;
    std::vector<velkin_contracts::ComponentId> silent, back;  // components found silent, or back
    std::vector<Thread> threads;                             // opened or advanced
    std::vector<velkin_contracts::RuleId> forgotten;         // threads over

    [[nodiscard]] bool empty() const {
      return deliveries.empty() && silent.empty() && back.empty() && threads.empty() && forgotten.empty();
    }
    // Those of a later commit, or a later stage of the same one, after these.
    void append(Additions&& later);
  };
  [[nodiscard]] std::expected<void, std::string> add(const Additions& additions);
  // Appends an outcome (delivered, rejected, given up, shared with the store's other receivers);
  // the deliveries are no longer pending.
  void done(std::span<const Delivery> deliveries, std::string_view outcome);
  void done(const Delivery& delivery, std::string_view outcome) { done(std::span(&delivery, 1), outcome); }

  [[nodiscard]] std::vector<Delivery> pending() const;
  [[nodiscard]] std::set<velkin_contracts::ComponentId> silent() const;
  [[nodiscard]] Threads threads() const;
  // The threads as they were before a commit that failed (nothing of it was told).
  void restore(Threads threads);
  // Takes the threads and silent components that another receiver kept, in place of its own.
  [[nodiscard]] std::expected<void, std::string> adopt(Threads threads, std::set<velkin_contracts::ComponentId> silent);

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
  Threads threads_;
  std::size_t lines_ = 0;  // in the file
};

}  // namespace velkind
