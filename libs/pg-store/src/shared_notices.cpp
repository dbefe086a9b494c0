/*
 * Keeps a PostgreSQL queue of notice deliveries that several holders share, plus notice threads
 * and the sets of silent and heard components. add and finish each send their whole batch in one
 * transaction. claim leases due deliveries to this holder for the lease length, renew extends the
 * leases it still holds, and release hands them back unfinished. Impl owns one lazily opened
 * connection and replaces it whenever it reports not ok. claim also prunes deliveries finished
 * more than seven days ago, at most once an hour.
 */
#include "velkin_pg_store/shared_notices.hpp"

#include <optional>

#include "connection.hpp"
#include "fleet_tables.hpp"

namespace velkin_pg_store {

namespace {

// Re-adding an existing delivery keeps the stored row, with its claim and outcome, untouched; due
// arrives as epoch seconds in text.
constexpr std::string_view kAdd =
    "INSERT INTO deliveries (key, receiver, entry, due) VALUES ($1, $2, $3, to_timestamp($4)) ON CONFLICT DO NOTHING";
// Picks up to $3 unfinished, due deliveries for the listed receivers whose lease is absent or
// expired, earliest due first with key breaking ties. SKIP LOCKED lets concurrent claimers take
// disjoint rows instead of waiting. Rows join back on key and receiver, so that pair identifies a
// delivery.
constexpr std::string_view kClaim =
    "UPDATE deliveries AS d SET claimed_by = $1, lease_until = now() + make_interval(secs => $2) "
    "FROM (SELECT key, receiver FROM deliveries "
    "      WHERE outcome IS NULL AND due <= now() AND (lease_until IS NULL OR lease_until < now()) "
    "        AND receiver = ANY($4::text[]) "
    "      ORDER BY due, key LIMIT $3 FOR UPDATE SKIP LOCKED) AS c "
    "WHERE d.key = c.key AND d.receiver = c.receiver "
    "RETURNING d.key, d.receiver, d.entry, extract(epoch FROM d.due)::bigint";
// Matches on holder alone, so an expired lease that no other holder has taken yet is extended too.
constexpr std::string_view kRenew =
    "UPDATE deliveries SET lease_until = now() + make_interval(secs => $2) WHERE claimed_by = $1 AND outcome IS NULL";
// The first outcome stays: a delivery sent twice (its claim ran out meanwhile) is the same one.
constexpr std::string_view kFinish =
    "UPDATE deliveries SET outcome = $3, finished_at = now(), claimed_by = NULL, lease_until = NULL "
    "WHERE key = $1 AND receiver = $2 AND outcome IS NULL";
// Frees this holder's unfinished deliveries for others at once rather than after the lease runs
// out.
constexpr std::string_view kRelease =
    "UPDATE deliveries SET claimed_by = NULL, lease_until = NULL WHERE claimed_by = $1 AND outcome IS NULL";
// One entry per rule; a later write replaces the earlier entry.
constexpr std::string_view kThread =
    "INSERT INTO notice_threads (rule, entry) VALUES ($1, $2) ON CONFLICT (rule) DO UPDATE SET entry = excluded.entry";
constexpr std::string_view kForgetThread = "DELETE FROM notice_threads WHERE rule = $1";
constexpr std::string_view kSilent = "INSERT INTO silent_components (component) VALUES ($1) ON CONFLICT DO NOTHING";
constexpr std::string_view kBack = "DELETE FROM silent_components WHERE component = $1";
constexpr std::string_view kHeard = "INSERT INTO heard_components (component) VALUES ($1) ON CONFLICT DO NOTHING";
// Unfinished rows have a NULL finished_at and never match.
constexpr std::string_view kForgetOld = "DELETE FROM deliveries WHERE finished_at < now() - interval '7 days'";

constexpr auto kForgetEvery = std::chrono::hours(1);

// A text[] literal of PostgreSQL's, each element quoted.
std::string text_array(std::span<const std::string> elements) {
  // For {a, b"c} this yields {"a","b\"c"}; an empty span yields {}, which matches no receiver in
  // claim.
  std::string out = "{";
  for (const std::string& e : elements) {
    // After the first element out holds at least {"" so the size test separates every later
    // element with a comma.
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : e) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

struct SharedNotices::Impl {
  std::string url, holder, lease;
  std::optional<Connection> db;
  // Starts at the clock's epoch, so the first claim prunes unless the steady clock began under an
  // hour ago.
  std::chrono::steady_clock::time_point forgotten{};  // when finished deliveries were last pruned

  // A failed open returns its error and leaves db empty, so the next call tries again.
  std::expected<Connection*, std::string> connection() {
    if (db && !db->ok()) db.reset();
    if (!db) {
      auto opened = open_current(url);
      if (!opened) return std::unexpected(opened.error());
      db.emplace(std::move(*opened));
    }
    return &*db;
  }

  // Statements with their parameters, in one transaction.
  using Statements = std::vector<std::pair<std::string_view, std::vector<Parameter>>>;
  // An empty batch returns success without opening a connection.
  std::expected<void, std::string> all(const Statements& statements) {
    if (statements.empty()) return {};
    auto open = connection();
    if (!open) return std::unexpected(open.error());
    Connection& c = **open;
    if (auto begun = c.run("BEGIN"); !begun) return std::unexpected(begun.error());
    for (const auto& [statement, parameters] : statements) {
      if (auto done = c.query(std::string(statement), parameters); !done) {
        // The caller gets the failing statement's error; a ROLLBACK failure is ignored, and none
        // is tried on a broken connection.
        if (c.ok()) (void)c.run("ROLLBACK");
        return std::unexpected(done.error());
      }
    }
    // A failed COMMIT is returned as the batch's error.
    return c.run("COMMIT");
  }

  std::expected<Rows, std::string> one(std::string_view statement, const std::vector<Parameter>& parameters) {
    auto open = connection();
    if (!open) return std::unexpected(open.error());
    return (*open)->query(std::string(statement), parameters);
  }
};

SharedNotices::SharedNotices(std::string url, std::string holder, std::chrono::seconds lease)
    : impl_(std::make_unique<Impl>(Impl{std::move(url), std::move(holder), std::to_string(lease.count()), std::nullopt, {}})) {}
SharedNotices::SharedNotices(SharedNotices&&) noexcept = default;
SharedNotices& SharedNotices::operator=(SharedNotices&&) noexcept = default;
SharedNotices::~SharedNotices() = default;

// Every change goes into one transaction. Within each change, back runs after silent, so a
// component listed in both ends up not silent.
std::expected<void, std::string> SharedNotices::add(std::span<const NoticeChanges> changes) {
  Impl::Statements statements;
  for (const auto& c : changes) {
    for (const auto& d : c.deliveries) statements.push_back({kAdd, {d.key, d.receiver, d.entry, std::to_string(d.due)}});
    for (const auto& [rule, entry] : c.threads) statements.push_back({kThread, {rule, entry}});
    for (const auto& rule : c.forgotten) statements.push_back({kForgetThread, {rule}});
    for (const auto& component : c.silent) statements.push_back({kSilent, {component}});
    for (const auto& component : c.back) statements.push_back({kBack, {component}});
    for (const auto& component : c.heard) statements.push_back({kHeard, {component}});
  }
  return impl_->all(statements);
}

// The three reads are separate statements, so writes by others may land between them.
std::expected<KeptNotices, std::string> SharedNotices::kept() {
  auto threads = impl_->one("SELECT entry FROM notice_threads", {});
  if (!threads) return std::unexpected(threads.error());
  auto silent = impl_->one("SELECT component FROM silent_components", {});
  if (!silent) return std::unexpected(silent.error());
  auto heard = impl_->one("SELECT component FROM heard_components", {});
  if (!heard) return std::unexpected(heard.error());
  KeptNotices kept;
  for (int i = 0; i < threads->count(); ++i) kept.threads.emplace_back(threads->text(i, 0));
  for (int i = 0; i < silent->count(); ++i) kept.silent.emplace_back(silent->text(i, 0));
  for (int i = 0; i < heard->count(); ++i) kept.heard.emplace_back(heard->text(i, 0));
  return kept;
}

std::expected<std::vector<QueuedDelivery>, std::string> SharedNotices::claim(std::size_t most,
                                                                             std::span<const std::string> receivers) {
  const auto now = std::chrono::steady_clock::now();
  // A failed prune returns before claiming and leaves the timestamp unchanged, so the next claim
  // retries it.
  if (now - impl_->forgotten >= kForgetEvery) {
    auto forgotten = impl_->one(kForgetOld, {});
    if (!forgotten) return std::unexpected(forgotten.error());
    impl_->forgotten = now;
  }
  auto rows = impl_->one(kClaim, {impl_->holder, impl_->lease, std::to_string(most), text_array(receivers)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<QueuedDelivery> claimed;
  for (int i = 0; i < rows->count(); ++i) {
    // Columns follow the RETURNING order; the last is the due time in whole epoch seconds.
    claimed.push_back({std::string(rows->text(i, 0)), std::string(rows->text(i, 1)), std::string(rows->text(i, 2)),
                       std::stoll(std::string(rows->text(i, 3)))});
  }
  return claimed;
}

// Renewing zero rows still counts as success.
std::expected<void, std::string> SharedNotices::renew() {
  auto renewed = impl_->one(kRenew, {impl_->holder, impl_->lease});
  if (!renewed) return std::unexpected(renewed.error());
  return {};
}

// Outcomes for deliveries already finished change nothing, since the statement only matches rows
// with a NULL outcome.
std::expected<void, std::string> SharedNotices::finish(std::span<const DeliveryOutcome> outcomes) {
  Impl::Statements statements;
  for (const auto& o : outcomes) statements.push_back({kFinish, {o.key, o.receiver, o.outcome}});
  return impl_->all(statements);
}

std::expected<void, std::string> SharedNotices::release() {
  auto released = impl_->one(kRelease, {impl_->holder});
  if (!released) return std::unexpected(released.error());
  return {};
}

// Counts unfinished deliveries, leased or not yet due included, and reports the earliest due in
// epoch seconds, or 0 when there are none.
std::expected<QueueBacklog, std::string> SharedNotices::backlog() {
  auto rows = impl_->one(
      "SELECT count(*), coalesce(min(extract(epoch FROM due)), 0)::bigint FROM deliveries WHERE outcome IS NULL", {});
  if (!rows) return std::unexpected(rows.error());
  return QueueBacklog{static_cast<std::size_t>(std::stoull(std::string(rows->text(0, 0)))),
                      std::stoll(std::string(rows->text(0, 1)))};
}

}  // namespace velkin_pg_store
