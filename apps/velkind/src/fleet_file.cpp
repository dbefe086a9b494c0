/*
 * FleetFile keeps the fleet in a state file with a journal beside it, guarded by a lock between
 * processes that is taken by polling with a deadline. start() and each begin() take the lock and
 * reload only when the file's identity or journal has changed; begin() also rereads the details
 * and mutes side files when theirs change. stage() encodes the batch, keep() appends it to the
 * journal, and release() tends the checkpoint and drops the lock. A checkpoint snapshots the
 * document once the journal is large or old, is polled until it has finished writing, and is
 * installed under the lock only if the file was not replaced meanwhile. Any failure clears
 * loaded_, so the next commit rereads everything.
 */
#include "fleet_file.hpp"

#include <algorithm>
#include <thread>

#include "log.hpp"
#include "steady_clock.hpp"
#include "velkin_state_store/details_file.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/journal_records.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/side_files.hpp"

namespace velkind {

namespace store = velkin_state_store;

FleetFile::FleetFile(std::string path, std::chrono::milliseconds lock_timeout, CheckpointPolicy checkpoints,
                     Metrics& metrics)
    : path_(std::move(path)), lock_timeout_(lock_timeout), checkpoints_(checkpoints), metrics_(metrics) {}

std::expected<bool, std::string> FleetFile::start(Document& document, const std::optional<Outbox::InDoubt>& in_doubt,
                                                  const std::string&) {
  auto target = store::resolve_links(path_);
  if (!target) return std::unexpected(std::move(target).error());
  journal_.emplace(*target);
  // This lock is a local and is released when start() returns, so it covers only this first read.
  auto lock = lock_in_time([] {});
  if (!lock) return std::unexpected(std::move(lock).error());
  if (!*lock) return std::unexpected("another program holds the state file's lock");
  std::optional<store::ReplayedJournal> replayed;
  // The replayed journal is passed back so the in-doubt commit can be looked up in its records.
  if (auto loaded = reload_if_changed(document, true, &replayed); !loaded) return std::unexpected(loaded.error());
  // Judged under the lock, before another program may fold the journal into the file.
  return in_doubt && in_doubt->place.journal && replayed && store::JournalWriter::kept(*in_doubt->place.journal, *replayed);
}

// The result is an error, an empty optional on timeout, or the lock; pauses run 1, 2, 4, 8, 16,
// then 20 ms until lock_timeout_ passes.
std::expected<std::optional<store::StateLock>, std::string> FleetFile::lock_in_time(const std::function<void()>& meanwhile) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + lock_timeout_;
  auto waited = [&] {
    const auto took = std::chrono::steady_clock::now() - started;
    metrics_.lock_wait_microseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    lock_waiting_since_ns_ = 0;
  };
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    auto taken = store::StateLock::try_acquire(path_);
    // A lock or an error returns at once; only a lock taken clears the timed-out flag that
    // not_ready() reports.
    if (!taken || *taken) {
      waited();
      if (taken) lock_timed_out_ = false;
      return taken;
    }
    // The first failed try records when the wait began, so not_ready() can see a long wait that is
    // still under way.
    if (lock_waiting_since_ns_ == 0) lock_waiting_since_ns_ = steady_ns();
    if (std::chrono::steady_clock::now() >= deadline) {
      waited();
      lock_timed_out_ = true;
      return std::optional<store::StateLock>();
    }
    // meanwhile runs before each pause so that reads go on during the wait.
    meanwhile();
    std::this_thread::sleep_for(pause);
  }
}

std::expected<void, std::string> FleetFile::reload_if_changed(Document& document, bool locked,
                                                              std::optional<store::ReplayedJournal>* replayed) {
  const auto identity = store::identify(path_);
  // A load made under the lock also needs an intact journal to still count as current.
  const bool current = loaded_ && identity == identity_ && (!locked_load_ || journal_->intact());
  // An unlocked caller accepts any current load; a locked caller also needs the load to have been
  // made under the lock, since only then is the journal resumed for appending.
  if (current && (!locked || locked_load_)) return {};
  // The last document read stays until a new one is had: reads answer from it meanwhile.
  auto loaded = store::load_state_and_journal(path_, store::Reading::Copied,
                                              locked ? store::JournalUse::Appending : store::JournalUse::Reading);
  if (!loaded) {
    // A failed read is what makes not_ready() report the state file as unreadable.
    readable_ = false;
    return std::unexpected(std::move(loaded).error());
  }
  if (!loaded->journal.foreign.empty()) {
    log(Priority::Warning, "journal segments of another version of the state file were set aside",
        {{"segments", std::to_string(loaded->journal.foreign.size())}, {"first", loaded->journal.foreign.front().path}});
  }
  document.install(std::move(loaded->state));
  loaded_ = true;
  readable_ = true;
  identity_ = identity;
  // The checkpoint is dropped because it snapshots a document that has now been replaced.
  checkpoint_.reset();  // of a document now replaced
  locked_load_ = locked;
  if (locked) journal_->resume(loaded->journal);
  if (replayed != nullptr) *replayed = std::move(loaded->journal);
  return {};
}

std::expected<void, BeatRefusal> FleetFile::begin(Document& document, const std::function<void()>& meanwhile) {
  auto taken = lock_in_time(meanwhile);
  if (!taken) return std::unexpected(BeatRefusal{Refusal::CommitFailed, taken.error()});
  if (!*taken) {
    return std::unexpected(BeatRefusal{Refusal::LockTimeout, "another program holds the state file's lock; try again"});
  }
  // The lock stays in lock_ until a failed keep, abandon() or release().
  lock_.emplace(std::move(**taken));
  if (auto loaded = reload_if_changed(document, true); !loaded) {
    lock_.reset();
    return std::unexpected(BeatRefusal{Refusal::CommitFailed, loaded.error()});
  }
  // The details and the mutes, read again when they changed; should they not be readable, the
  // last ones stay.
  const std::string details = store::side_path(path_, store::kDetailsFile);
  // The stored identity changes only after a successful read, so a failed read is tried again at
  // the next begin.
  if (const auto identity = store::identify(details); identity != details_identity_) {
    if (auto read = store::read_details(details, document.state)) {
      document.details = std::move(*read);
      details_identity_ = identity;
    } else {
      log_repeated("details", Priority::Error, "the details could not be read; the last ones read stay",
                   {{"reason", read.error()}});
    }
  }
  const std::string mutes = store::side_path(path_, store::kMutesFile);
  if (const auto identity = store::identify(mutes); identity != mutes_identity_) {
    if (auto read = store::read_mutes(mutes)) {
      document.mutes = std::move(*read);
      mutes_identity_ = identity;
    } else {
      log_repeated("mutes", Priority::Error, "the mutes could not be read; the last ones read stay", {{"reason", read.error()}});
    }
  }
  return {};
}

CommitPlace FleetFile::stage(const velkin_engine::Changes& changes) {
  // The batch is kept until keep(); position_of tells the caller where it will land in the
  // journal.
  batch_ = store::encode_batch(changes);
  return CommitPlace{journal_->position_of(batch_)};
}

std::expected<void, BeatRefusal> FleetFile::keep(Document&, const std::optional<CommitMark>&) {
  if (auto appended = journal_->append(batch_); !appended) {
    // The journal is as it was; so is the document once it is read again.
    loaded_ = false;
    lock_.reset();
    return std::unexpected(BeatRefusal{Refusal::CommitFailed, appended.error()});
  }
  return {};
}

// Forgetting the load makes the next begin reread the file over the changes made to the document
// in memory.
void FleetFile::abandon(Document&) {
  loaded_ = false;
  lock_.reset();
}

void FleetFile::release(Document& document) {
  metrics_.journal_bytes = journal_->size();
  // Tending while locked only installs a finished checkpoint and never starts a new one.
  tend_checkpoint(document, true);
  lock_.reset();
}

void FleetFile::idle(Document& document) { tend_checkpoint(document, false); }

std::optional<std::string> FleetFile::refresh(Document& document) {
  if (auto loaded = reload_if_changed(document, false); !loaded) return loaded.error();
  return std::nullopt;
}

std::optional<std::string> FleetFile::not_ready() const {
  if (!readable_) return "the state file cannot be read";
  const std::int64_t since = lock_waiting_since_ns_;
  // For example, with a 5 s lock timeout and a wait that began 6 s ago, this reports not ready
  // even before lock_in_time gives up.
  if (lock_timed_out_ || (since != 0 && steady_ns() - since > std::chrono::nanoseconds(lock_timeout_).count())) {
    return "another program has held the state's lock for longer than the lock timeout";
  }
  return std::nullopt;
}

void FleetFile::tend_checkpoint(Document& document, bool locked) {
  if (!checkpoint_) {
    // New checkpoints start only from idle(), when no commit holds the lock.
    if (!locked) start_checkpoint(document);
    return;
  }
  if (locked) return finish_checkpoint();
  if (!checkpoint_->finished()) return;
  auto lock = lock_in_time([] {});
  if (!lock || !*lock) return;  // installed after a later commit
  // The reload runs under the lock to check identity and journal first; if it replaced the
  // document, checkpoint_ is already reset, hence the recheck.
  if (auto loaded = reload_if_changed(document, true); !loaded) return;
  if (checkpoint_) finish_checkpoint();
}

void FleetFile::start_checkpoint(const Document& document) {
  // Starting needs a load made under the lock and a non-empty journal.
  if (!locked_load_ || journal_->size() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t file_size = identity_ ? static_cast<std::uint64_t>(identity_->size) : 0;
  // With no byte limit set it is half the file, at least 1 MiB: a 10 MiB file gives 5 MiB, a 1 MiB
  // file gives 1 MiB.
  const std::uint64_t bytes = checkpoints_.bytes != 0 ? checkpoints_.bytes : std::max<std::uint64_t>(1 << 20, file_size / 2);
  if (now < next_checkpoint_try_ || (journal_->size() < bytes && now - journal_->oldest() < checkpoints_.every)) return;
  // cut() marks the part of the journal the checkpoint covers, and checkpointed() later drops that
  // part.
  checkpoint_holds_ = journal_->cut();
  auto started = Checkpoint::start(path_, document.state);
  if (!started) {
    log_repeated("checkpoint", Priority::Error, "a checkpoint could not start", {{"reason", started.error()}});
    next_checkpoint_try_ = now + std::chrono::seconds(30);
    return;
  }
  checkpoint_ = std::move(*started);
}

void FleetFile::finish_checkpoint() {
  if (!checkpoint_->finished()) return;
  // Moved out so that a failure and a replaced file both end this checkpoint.
  const auto checkpoint = std::move(checkpoint_);
  const auto& written = checkpoint->finished();
  auto installed = [&]() -> std::expected<bool, std::string> {
    if (!*written) return std::unexpected(written->error());
    // A file that another program replaced meanwhile stays: its next load holds the journal.
    if (store::identify(path_) != identity_ || !journal_->intact()) return false;
    if (auto named = journal_->name_file(**written); !named) return std::unexpected(named.error());
    if (auto renamed = checkpoint->install(); !renamed) return std::unexpected(renamed.error());
    return true;
  }();
  if (!installed) {
    log_repeated("checkpoint", Priority::Error, "a checkpoint failed; the journal keeps every beat",
                 {{"reason", installed.error()}});
    loaded_ = false;  // the journal is read again before the next commit
    next_checkpoint_try_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return;
  }
  // False means the file was replaced or the journal changed: nothing is installed and nothing is
  // logged.
  if (!*installed) return;
  // The identity is updated so the next reload does not take this install for another program's
  // change.
  identity_ = store::identify(path_);
  journal_->checkpointed(checkpoint_holds_);
  metrics_.journal_bytes = journal_->size();
  ++metrics_.checkpoints;
}

void FleetFile::stop(Document& document) {
  checkpoint_.reset();
  // With no journal segments there is nothing to fold into the file; otherwise it is saved under
  // the lock, unless the journal is empty.
  if (!journal_ || store::list_segments(journal_->target()).empty()) return;
  auto lock = lock_in_time([] {});
  std::optional<std::string> failure;
  if (!lock) failure = lock.error();
  else if (!*lock) failure = "another program holds the state file's lock";
  else if (auto loaded = reload_if_changed(document, true); !loaded) failure = loaded.error();
  else if (journal_->size() == 0) return;
  else if (auto saved = store::save_state(path_, document.state); !saved) failure = saved.error();
  if (failure) {
    log(Priority::Warning, "the journal stays beside the state file; the next load applies it", {{"reason", *failure}});
  }
}

}  // namespace velkind
