/*
 * Keeps an in-memory fleet in step with the store and writes a receiver's changes back. begin
 * locks the generation row in a transaction that stays open, and look reads one snapshot and
 * commits. Either of them reads the whole fleet when the session knows no generation or the fleet
 * was rewritten since; otherwise it reads only the rows written after that generation. commit
 * writes just the rows the changes touched, counts the generation up and ends the transaction,
 * while rollback and abandon end it without writing. evaluates tries for a session-level advisory
 * lock that lets one session at a time evaluate, and losing the connection resets both the known
 * generation and that lock.
 */
#include "velkin_pg_store/fleet_session.hpp"

#include <charconv>
#include <set>

#include "connection.hpp"
#include "fleet_tables.hpp"

namespace velkin_pg_store {

using namespace velkin_contracts;

namespace {

// A one-dimensional array literal of PostgreSQL's; its elements need no quoting.
class ArrayText {
 public:
  // Elements are written unquoted, so they must hold no commas, braces, quotes or backslashes:
  // add("a") then add("b") gives "{a,b}".
  void add(std::string_view element) {
    text_ += text_.empty() ? "{" : ",";
    text_ += element;
  }
  // No elements give the empty array "{}".
  [[nodiscard]] std::string text() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

std::string instant(const std::optional<Timestamp>& at) {
  // An unset instant becomes the unquoted element NULL, which the array reads as SQL NULL.
  return at ? std::to_string(at->unix_seconds()) : std::string("NULL");
}

// The rows a commit's changes touched.
struct Touched {
  std::set<SourceId> sources;
  std::set<ComponentId> components;
  std::size_t alerts = 0;
};

// A beat marks its source and component, and an alert change counts one alert. Any other change is
// taken as a FreshnessChange, and all of its components are marked.
Touched touched_by(const velkin_engine::Changes& changes) {
  Touched touched;
  for (const velkin_engine::Change& change : changes) {
    if (const auto* beat = std::get_if<velkin_engine::BeatChange>(&change)) {
      touched.sources.insert(beat->source);
      touched.components.insert(beat->component);
    } else if (std::holds_alternative<velkin_engine::AlertChange>(change)) {
      ++touched.alerts;
    } else {
      const auto& freshness = std::get<velkin_engine::FreshnessChange>(change);
      touched.components.insert(freshness.components.begin(), freshness.components.end());
    }
  }
  return touched;
}

}  // namespace

// One evaluator at a time: the holder of this lock (any number, the same everywhere).
constexpr std::string_view kEvaluationLock = "SELECT pg_try_advisory_lock(7170657171)";

struct FleetSession::Impl {
  std::string url;
  std::chrono::milliseconds lock_timeout;
  std::optional<Connection> db;
  std::optional<std::int64_t> generation;  // of the fleet last read or written
  bool evaluating = false;                 // holds the evaluation lock
  std::chrono::steady_clock::time_point evaluation_tried{};  // when it last tried for it

  // The connection, opened again when it was lost.
  std::expected<void, std::string> connect() {
    // A lost connection is dropped; an open one is kept as it is.
    if (db && !db->ok()) db.reset();
    if (db) return {};
    // A new connection knows no generation, so the next refresh reads the whole fleet. It also
    // holds no advisory lock, because that lock lives in the session that took it.
    generation.reset();
    evaluating = false;
    auto opened = open_current(url);
    if (!opened) return std::unexpected(opened.error());
    db.emplace(std::move(*opened));
    // lock_timeout is in milliseconds, so a wait for the generation row or the tables gives up
    // with an error instead of waiting on.
    if (auto set = db->run("SET lock_timeout = " + std::to_string(lock_timeout.count())); !set) {
      return std::unexpected(failed(set.error()));
    }
    return {};
  }

  std::expected<Look, std::string> refresh(VigilState& fleet, bool hold) {
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    // Holding locks the generation row until commit or rollback, so other writers wait. Looking
    // reads one snapshot and writes nothing.
    auto begun = db->run(hold ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    auto rows = begun ? db->query(hold ? "SELECT generation, rewritten_in FROM velkin_generation FOR UPDATE"
                                       : "SELECT generation, rewritten_in FROM velkin_generation")
                      : std::expected<Rows, std::string>(std::unexpected(begun.error()));
    if (!rows) return std::unexpected(failed(rows.error()));
    // Only the first row is read, and text that does not parse counts as 0.
    const std::int64_t now = number(rows->text(0, 0)), rewritten = number(rows->text(0, 1));
    Look look;
    // Example: with 5 known, a row at generation 7 rewritten in 6 forces a whole read. One
    // rewritten in 3 reads only what was written after 5, and a row at generation 5 reads nothing.
    if (!generation || rewritten > *generation) {
      auto whole = read_all(*db);
      if (!whole) return std::unexpected(failed(whole.error()));
      auto details = read_details(*db);
      if (!details) return std::unexpected(failed(details.error()));
      auto mutes = read_mutes(*db);
      if (!mutes) return std::unexpected(failed(mutes.error()));
      // Only a whole read fills whole, details and mutes; only an incremental read sets
      // alerts_added.
      look.whole = std::move(*whole);
      look.details = std::move(*details);
      look.mutes = std::move(*mutes);
    } else if (now != *generation) {
      auto added = read_changes(*db, fleet, *generation);
      if (!added) return std::unexpected(failed(added.error()));
      look.alerts_added = *added;
    }
    // With hold, the transaction stays open until commit or rollback.
    if (!hold) {
      if (auto ended = db->run("COMMIT"); !ended) return std::unexpected(failed(ended.error()));
    }
    generation = now;
    return look;
  }

  static std::int64_t number(std::string_view text) {
    std::int64_t value = 0;
    // A failed parse leaves value at 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }

  // After a failure: the transaction ended, the fleet to be read again, the connection dropped
  // if it is lost.
  std::string failed(std::string message) {
    // ROLLBACK is tried only on a live connection; a lost one is dropped together with the lock,
    // which died with its session.
    if (db) {
      if (db->ok()) (void)db->run("ROLLBACK");
      if (!db->ok()) {
        db.reset();
        evaluating = false;
      }
    }
    // Whatever the failed transaction read may be partial, so the next refresh reads the whole
    // fleet.
    generation.reset();
    return message;
  }

  // Runs inside the transaction that begin opened, so the generation row is already locked and the
  // new count follows the one read.
  std::expected<void, std::string> write(const VigilState& fleet, const velkin_engine::Changes& changes,
                                         const std::optional<CommitMark>& mark) {
    const Touched touched = touched_by(changes);
    // Counting up without marking a rewrite lets other sessions read just the rows stamped with
    // this generation.
    auto counted = next_generation(*db, false);
    if (!counted) return std::unexpected(counted.error());
    const std::string written_in = std::to_string(*counted);
    if (!touched.sources.empty()) {
      // Three parallel arrays, one element per source, are unnested row by row into the UPDATE. A
      // touched source no longer in the fleet is left out of all three arrays, so they stay
      // aligned.
      ArrayText ids, seen, sequences;
      for (const SourceId& id : touched.sources) {
        const auto source = fleet.sources.find(id);
        if (source == fleet.sources.end()) continue;
        ids.add(id.to_string());
        seen.add(instant(source->second.last_seen_at));
        sequences.add(std::to_string(source->second.last_sequence));
      }
      auto updated = db->query(
          "UPDATE sources AS s SET last_seen_at = v.at, last_sequence = v.sequence, written_in = $4 "
          "FROM unnest($1::uuid[], $2::bigint[], $3::numeric[]) AS v(id, at, sequence) WHERE s.source_id = v.id",
          {ids.text(), seen.text(), sequences.text(), written_in});
      if (!updated) return std::unexpected(updated.error());
    }
    if (!touched.components.empty()) {
      ArrayText ids, statuses, at;
      for (const ComponentId& id : touched.components) {
        const auto component = fleet.components.find(id);
        if (component == fleet.components.end()) continue;
        ids.add(id.to_string());
        statuses.add(to_text(component->second.status));
        at.add(std::to_string(component->second.updated_at.unix_seconds()));
      }
      auto updated = db->query(
          "UPDATE components AS c SET status = v.status, updated_at = v.at, written_in = $4 "
          "FROM unnest($1::uuid[], $2::text[], $3::bigint[]) AS v(id, status, at) WHERE c.component_id = v.id",
          {ids.text(), statuses.text(), at.text(), written_in});
      if (!updated) return std::unexpected(updated.error());
    }
    // Takes the fleet's new alerts to be its last ones, one per AlertChange: with 12 alerts and 3
    // alert changes, positions 9 to 11 are copied.
    if (auto appended = append_alerts(*db, fleet, fleet.alerts.size() - touched.alerts); !appended) return appended;
    if (mark) {
      // The outbox's last commit is written in the same transaction, so it is stored exactly when
      // the fleet's changes are.
      auto marked = db->query("INSERT INTO receiver_commits (outbox, last_commit) VALUES ($1, $2) "
                              "ON CONFLICT (outbox) DO UPDATE SET last_commit = excluded.last_commit",
                              {mark->outbox, std::to_string(mark->commit)});
      if (!marked) return std::unexpected(marked.error());
    }
    if (auto committed = db->run("COMMIT"); !committed) return committed;
    // The session now knows its own write, so the next refresh does not read it back.
    generation = *counted;
    return {};
  }
};

FleetSession::FleetSession(std::string url, std::chrono::milliseconds lock_timeout)
    : impl_(std::make_unique<Impl>(Impl{std::move(url), lock_timeout, std::nullopt, std::nullopt, false, {}})) {}
FleetSession::FleetSession(FleetSession&&) noexcept = default;
FleetSession& FleetSession::operator=(FleetSession&&) noexcept = default;
FleetSession::~FleetSession() = default;

std::expected<FleetSession::Look, std::string> FleetSession::begin(VigilState& fleet) {
  return impl_->refresh(fleet, true);
}

std::expected<FleetSession::Look, std::string> FleetSession::look(VigilState& fleet) {
  return impl_->refresh(fleet, false);
}

std::expected<void, std::string> FleetSession::commit(const VigilState& fleet, const velkin_engine::Changes& changes,
                                                      const std::optional<CommitMark>& mark) {
  // With no changes the transaction ends without counting the generation up, so other sessions
  // find nothing new.
  if (changes.empty()) {
    rollback();
    return {};
  }
  // failed rolls back and makes the next refresh read the whole fleet.
  if (auto written = impl_->write(fleet, changes, mark); !written) return std::unexpected(impl_->failed(written.error()));
  return {};
}

std::expected<std::uint64_t, std::string> FleetSession::last_commit(const std::string& outbox) {
  Impl& s = *impl_;
  if (auto connected = s.connect(); !connected) return std::unexpected(connected.error());
  auto rows = s.db->query("SELECT last_commit FROM receiver_commits WHERE outbox = $1", {outbox});
  if (!rows) return std::unexpected(rows.error());
  // An outbox never marked reads as 0.
  return rows->count() == 0 ? 0 : static_cast<std::uint64_t>(Impl::number(rows->text(0, 0)));
}

bool FleetSession::evaluates() {
  Impl& s = *impl_;
  const auto now = std::chrono::steady_clock::now();
  // Tried for once a second at most: a commit of a receiver that does not evaluate pays no
  // round trip for it.
  if (!s.evaluating && s.db && s.db->ok() && now - s.evaluation_tried >= std::chrono::seconds(1)) {
    s.evaluation_tried = now;
    auto rows = s.db->query(std::string(kEvaluationLock));
    // The lock belongs to the session, so once it is held it stays until the connection is lost;
    // only the text "t" counts as got.
    s.evaluating = rows && rows->text(0, 0) == "t";
  }
  return s.evaluating;
}

void FleetSession::rollback() {
  // A failed ROLLBACK goes through failed, which drops a lost connection and the known generation.
  if (impl_->db && impl_->db->ok() && !impl_->db->run("ROLLBACK")) impl_->failed("");
}

// Ends any transaction and forgets the generation, so the next begin or look reads the whole
// fleet.
void FleetSession::abandon() { (void)impl_->failed(""); }

}  // namespace velkin_pg_store
