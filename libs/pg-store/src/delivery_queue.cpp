/*
 * Keeps a table of deliveries, one row per key and receiver, which workers add, claim under a
 * lease, renew, finish and release. Every call goes through Impl, which keeps one connection and
 * reopens it through open_current when it is lost. Batched writes run in one transaction through
 * each, and single statements run alone through one. Claims lock their rows with SKIP LOCKED, so
 * holders working at once take different rows, and a claim whose lease ran out can be taken again.
 * At most once an hour, a claim first deletes deliveries finished more than seven days ago.
 */
#include "velkin_pg_store/delivery_queue.hpp"

#include <optional>

#include "connection.hpp"
#include "fleet_tables.hpp"

namespace velkin_pg_store {

namespace {

// A delivery whose row conflicts with one already stored leaves that row as it was, and the add
// still succeeds.
constexpr std::string_view kAdd =
    "INSERT INTO deliveries (key, receiver, entry, due) VALUES ($1, $2, $3, to_timestamp($4)) ON CONFLICT DO NOTHING";
// Picks up to $3 unfinished deliveries that are due and either unleased or past their lease,
// earliest due first and then by key. It locks them and stamps them with the holder and a lease of
// $2 seconds; due comes back as whole Unix seconds.
constexpr std::string_view kClaim =
    "UPDATE deliveries AS d SET claimed_by = $1, lease_until = now() + make_interval(secs => $2) "
    "FROM (SELECT key, receiver FROM deliveries "
    "      WHERE outcome IS NULL AND due <= now() AND (lease_until IS NULL OR lease_until < now()) "
    "      ORDER BY due, key LIMIT $3 FOR UPDATE SKIP LOCKED) AS c "
    "WHERE d.key = c.key AND d.receiver = c.receiver "
    "RETURNING d.key, d.receiver, d.entry, extract(epoch FROM d.due)::bigint";
// Extends the lease of every unfinished delivery this holder has claimed.
constexpr std::string_view kRenew =
    "UPDATE deliveries SET lease_until = now() + make_interval(secs => $2) WHERE claimed_by = $1 AND outcome IS NULL";
// The first outcome stays: a delivery told twice (its claim ran out meanwhile) is told as the same.
constexpr std::string_view kFinish =
    "UPDATE deliveries SET outcome = $3, finished_at = now(), claimed_by = NULL, lease_until = NULL "
    "WHERE key = $1 AND receiver = $2 AND outcome IS NULL";
// Hands back every unfinished claim of this holder, so other holders can take it at once instead
// of after the lease runs out.
constexpr std::string_view kRelease =
    "UPDATE deliveries SET claimed_by = NULL, lease_until = NULL WHERE claimed_by = $1 AND outcome IS NULL";
constexpr std::string_view kForgetOld = "DELETE FROM deliveries WHERE finished_at < now() - interval '7 days'";

constexpr auto kForgetEvery = std::chrono::hours(1);

}  // namespace

struct DeliveryQueue::Impl {
  std::string url, holder, lease;
  std::optional<Connection> db;
  std::chrono::steady_clock::time_point forgotten{};  // when finished deliveries were last pruned

  // A lost connection is dropped and reopened here, and the pointer stays valid until the next
  // call that finds it lost.
  std::expected<Connection*, std::string> connection() {
    if (db && !db->ok()) db.reset();
    if (!db) {
      auto opened = open_current(url);
      if (!opened) return std::unexpected(opened.error());
      db.emplace(std::move(*opened));
    }
    return &*db;
  }

  // Runs `statement` once for each set of parameters, in one transaction.
  std::expected<void, std::string> each(std::string_view statement, const std::vector<std::vector<Parameter>>& rows) {
    // Nothing to write opens no connection and starts no transaction.
    if (rows.empty()) return {};
    auto open = connection();
    if (!open) return std::unexpected(open.error());
    Connection& c = **open;
    if (auto begun = c.run("BEGIN"); !begun) return std::unexpected(begun.error());
    for (const auto& parameters : rows) {
      if (auto done = c.query(std::string(statement), parameters); !done) {
        // A lost connection gets no ROLLBACK; the server drops the transaction along with the
        // session.
        if (c.ok()) (void)c.run("ROLLBACK");
        return std::unexpected(done.error());
      }
    }
    // A failed COMMIT is the call's failure.
    return c.run("COMMIT");
  }

  std::expected<Rows, std::string> one(std::string_view statement, const std::vector<Parameter>& parameters) {
    auto open = connection();
    if (!open) return std::unexpected(open.error());
    return (*open)->query(std::string(statement), parameters);
  }
};

DeliveryQueue::DeliveryQueue(std::string url, std::string holder, std::chrono::seconds lease)
    : impl_(std::make_unique<Impl>(Impl{std::move(url), std::move(holder), std::to_string(lease.count()), std::nullopt, {}})) {}
DeliveryQueue::DeliveryQueue(DeliveryQueue&&) noexcept = default;
DeliveryQueue& DeliveryQueue::operator=(DeliveryQueue&&) noexcept = default;
DeliveryQueue::~DeliveryQueue() = default;

std::expected<void, std::string> DeliveryQueue::add(std::span<const QueuedDelivery> deliveries) {
  std::vector<std::vector<Parameter>> rows;
  // due goes as Unix seconds in text, which to_timestamp turns into a timestamp.
  for (const auto& d : deliveries) rows.push_back({d.key, d.receiver, d.entry, std::to_string(d.due)});
  return impl_->each(kAdd, rows);
}

std::expected<std::vector<QueuedDelivery>, std::string> DeliveryQueue::claim(std::size_t most) {
  const auto now = std::chrono::steady_clock::now();
  // forgotten starts at the clock's epoch, so pruning is due on the first claim unless that epoch
  // lies within the hour. A failed prune fails the claim and is tried again on the next one.
  if (now - impl_->forgotten >= kForgetEvery) {
    auto forgotten = impl_->one(kForgetOld, {});
    if (!forgotten) return std::unexpected(forgotten.error());
    impl_->forgotten = now;
  }
  auto rows = impl_->one(kClaim, {impl_->holder, impl_->lease, std::to_string(most)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<QueuedDelivery> claimed;
  for (int i = 0; i < rows->count(); ++i) {
    // Columns follow kClaim's RETURNING order, and the fourth is the due time in seconds.
    claimed.push_back({std::string(rows->text(i, 0)), std::string(rows->text(i, 1)), std::string(rows->text(i, 2)),
                       std::stoll(std::string(rows->text(i, 3)))});
  }
  return claimed;
}

std::expected<void, std::string> DeliveryQueue::renew() {
  // Only rows still claimed by this holder are renewed; rows another holder took after the lease
  // ran out stay with that holder.
  auto renewed = impl_->one(kRenew, {impl_->holder, impl_->lease});
  if (!renewed) return std::unexpected(renewed.error());
  return {};
}

std::expected<void, std::string> DeliveryQueue::finish(std::span<const DeliveryOutcome> outcomes) {
  std::vector<std::vector<Parameter>> rows;
  // A delivery already finished keeps its first outcome, so telling it again still succeeds.
  for (const auto& o : outcomes) rows.push_back({o.key, o.receiver, o.outcome});
  return impl_->each(kFinish, rows);
}

std::expected<void, std::string> DeliveryQueue::release() {
  // Clears this holder's unfinished claims, as kRelease does.
  auto released = impl_->one(kRelease, {impl_->holder});
  if (!released) return std::unexpected(released.error());
  return {};
}

}  // namespace velkin_pg_store
