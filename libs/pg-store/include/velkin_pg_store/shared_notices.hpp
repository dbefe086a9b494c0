// The notifications of receivers sharing a store, kept in it.
//
// Deliveries are queued there: whichever receiver claims a due one delivers it, for a lease that
// it renews while it holds the claim, so that no transaction stays open across a delivery; a
// claim whose holder died is taken by another receiver once the lease is over (delivery is at
// least once). Finished deliveries are kept a week.
//
// The evaluating receiver also keeps there what it told beyond the alerts (the outages under
// way, the components told silent), so that a receiver taking the evaluation over goes on from
// where it left off.
//
// One connection, opened when needed and again when lost; one thread at a time.
//
//   SharedNotices notices(url, "host-a:4242", 30s);
//   notices.add(changes);               // as a commit tells them
//   auto mine = notices.claim(100);     // ... delivered ...
//   notices.renew();                    // now and then, while they are
//   notices.finish(outcomes);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velkin_pg_store {

struct QueuedDelivery {
  std::string key;       // with `receiver`, the delivery's identity
  std::string receiver;
  std::string entry;     // the delivering program's record of it, kept as it is
  std::int64_t due = 0;  // unix seconds: claimed no earlier
};

struct DeliveryOutcome {
  std::string key, receiver, outcome;
};

// What one commit told: deliveries to queue, and the changes to what the evaluator keeps.
struct NoticeChanges {
  std::vector<QueuedDelivery> deliveries;
  std::vector<std::pair<std::string, std::string>> threads;  // (rule, record) opened or advanced
  std::vector<std::string> forgotten;                        // rules whose thread is over
  std::vector<std::string> silent, back;                     // components gone silent, or back
  std::vector<std::string> heard;                            // components heard for the first time
};

// What the evaluator keeps: the records of the threads under way, the components told silent,
// the components ever heard.
struct KeptNotices {
  std::vector<std::string> threads;
  std::vector<std::string> silent;
  std::vector<std::string> heard;
};

// The deliveries without an outcome, and the due instant of the oldest (unix seconds; 0 for none).
struct QueueBacklog {
  std::size_t deliveries = 0;
  std::int64_t oldest_due = 0;
};

class SharedNotices {
 public:
  // `holder` names the claims of this program; a claim lasts `lease` unless renewed.
  SharedNotices(std::string url, std::string holder, std::chrono::seconds lease);
  SharedNotices(SharedNotices&&) noexcept;
  SharedNotices& operator=(SharedNotices&&) noexcept;
  ~SharedNotices();

  // Stores what commits told, in their order, in one transaction; a delivery queued already
  // (added again after a crash, say) stays as it is.
  [[nodiscard]] std::expected<void, std::string> add(std::span<const NoticeChanges> changes);
  [[nodiscard]] std::expected<KeptNotices, std::string> kept();

  // Claims at most `most` due deliveries to `receivers` (those the claiming program can deliver
  // to) without an outcome whose claim, if any, has run out, oldest due first; another program
  // claiming at the same time claims others.
  [[nodiscard]] std::expected<std::vector<QueuedDelivery>, std::string> claim(std::size_t most,
                                                                              std::span<const std::string> receivers);
  // Extends the lease of every claim of this holder's that has no outcome yet.
  [[nodiscard]] std::expected<void, std::string> renew();
  // Writes outcomes, in one transaction; the deliveries are no longer claimed. The first outcome
  // of a delivery stays.
  [[nodiscard]] std::expected<void, std::string> finish(std::span<const DeliveryOutcome> outcomes);
  // Lets go of this holder's claims without an outcome, for another to take at once.
  [[nodiscard]] std::expected<void, std::string> release();
  [[nodiscard]] std::expected<QueueBacklog, std::string> backlog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin_pg_store
