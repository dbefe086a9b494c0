/*
 * FleetStore keeps the document in step with a shared PostgreSQL store through one FleetSession.
 * start reads the whole fleet and, when a commit is in doubt, asks the store for the outbox's last
 * commit. begin opens a commit's transaction through look, stage remembers the changes and keep
 * commits them. idle looks again at most once a second. readable_ goes false on a failed look or
 * commit and true on a successful look, and refresh and not_ready report it.
 */
#include "fleet_store.hpp"

#include "log.hpp"

namespace velkind {

FleetStore::FleetStore(std::string url, std::chrono::milliseconds lock_timeout) : session_(std::move(url), lock_timeout) {}

std::expected<bool, std::string> FleetStore::start(Document& document, const std::optional<Outbox::InDoubt>& in_doubt,
                                                   const std::string& outbox) {
  auto looked = session_.look(document.state);
  if (!looked) return std::unexpected(std::move(looked).error());
  if (looked->details) document.details = std::move(*looked->details);
  if (looked->mutes) document.mutes = std::move(*looked->mutes);
  document.install(std::move(*looked->whole));
  looked_at_ = std::chrono::steady_clock::now();
  if (!in_doubt) return false;
  auto last = session_.last_commit(outbox);
  if (!last) return std::unexpected(std::move(last).error());
  // The commit in doubt landed when the store's last commit for this outbox is at or past it: last
  // 42 and in doubt 41 gives true.
  return *last >= in_doubt->commit;
}

bool FleetStore::look(Document& document, bool commit) {
  const auto now = std::chrono::steady_clock::now();
  // Idle looks within a second of the last one give back the last answer without asking the store;
  // a commit's look always asks.
  if (!commit && now - looked_at_ < std::chrono::seconds(1)) return readable_;
  looked_at_ = now;
  auto looked = commit ? session_.begin(document.state) : session_.look(document.state);
  if (!looked) {
    if (readable_) log(Priority::Error, "the store cannot be reached; beats are answered 503", {{"reason", looked.error()}});
    readable_ = false;
    return false;
  }
  if (!readable_) log(Priority::Info, "the store can be reached again");
  readable_ = true;
  if (looked->details) document.details = std::move(*looked->details);
  if (looked->mutes) document.mutes = std::move(*looked->mutes);
  if (looked->whole) {
    document.install(std::move(*looked->whole));
  } else if (looked->alerts_added > 0) {
    document.alerts.emplace(document.state);  // fired by another receiver
  }
  // Taken again on every successful look, so may_evaluate follows what the session last reported.
  evaluation_lock_ = session_.evaluates();
  return true;
}

std::expected<void, BeatRefusal> FleetStore::begin(Document& document, const std::function<void()>&) {
  if (!look(document, true)) return std::unexpected(BeatRefusal{Refusal::StoreDown, std::string(kStoreDown) + "; try again"});
  return {};
}

CommitPlace FleetStore::stage(const velkin_engine::Changes& changes) {
  // Only a pointer is kept: stage must come before keep, and the changes must outlive keep, which
  // reads them.
  staged_ = &changes;
  return CommitPlace{};
}

std::expected<void, BeatRefusal> FleetStore::keep(Document& document, const std::optional<CommitMark>& mark) {
  const auto marked = mark ? std::optional(velkin_pg_store::FleetSession::CommitMark{mark->outbox, mark->commit})
                           : std::nullopt;
  if (auto kept = session_.commit(document.state, *staged_, marked); !kept) {
    // Its beats are in the document until the store's fleet is read again.
    log(Priority::Error, "the store did not take a commit; beats are answered 503", {{"reason", kept.error()}});
    // Set back to true by the next successful look, from idle or begin.
    readable_ = false;
    return std::unexpected(BeatRefusal{Refusal::StoreDown, std::string(kStoreDown) + "; try again"});
  }
  return {};
}

void FleetStore::abandon(Document&) { session_.abandon(); }

void FleetStore::idle(Document& document) { (void)look(document, false); }

std::optional<std::string> FleetStore::refresh(Document&) {
  if (readable_) return std::nullopt;
  return std::string(kStoreDown);
}

std::optional<std::string> FleetStore::not_ready() const {
  if (!readable_) return std::string(kStoreDown);
  return std::nullopt;
}

}  // namespace velkind
