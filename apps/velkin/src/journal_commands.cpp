/*
 * Implements the commands that work on the state's files: exporting the document with its journal
 * applied, checking the journal segment by segment, and salvaging damaged segments. export_state
 * gathers the document, details and mutes through exported, either from a configured store or from
 * the state file and its side files. It then writes fleet text or state bytes to stdout or to an
 * output path. check_journal and salvage_journal both start from inspect_journal, and salvage
 * first takes the state lock, keeping it until it returns.
 */
#include "journal_commands.hpp"

#include "brask_contracts/json/value.hpp"
#include "edits.hpp"
#include "store_commands.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_fleet_file/apply.hpp"
#include "velkin_state_store/details_file.hpp"
#include "velkin_state_store/journal.hpp"
#include "velkin_state_store/mutes.hpp"
#include "velkin_state_store/side_files.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_file.hpp"
#include "velkin_state_store/state_files.hpp"

namespace velkin {

namespace store = velkin_state_store;
using brask_contracts::json::Value;
using velkin_contracts::VigilState;

namespace {

// Prints the path and message on stderr and yields the failure exit code, so callers can return it
// directly.
int fail(const std::string& state, const std::string& message) {
  std::fprintf(stderr, "velkin: error: %s: %s\n", state.c_str(), message.c_str());
  return kExitFailure;
}

// Singular only for exactly one: 1 batch, 0 batches, 3 batches.
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The part after the last slash, or the whole path when there is none.
std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "2 beats: orders-db (d0000000) #7, api (a0000000) #3"; the first few of many.
std::string beats_said(const VigilState& state, const std::vector<velkin_engine::BeatChange>& beats) {
  // At most five beats are named; with seven, five are listed followed by and 2 more.
  if (beats.empty()) return "no beat";
  constexpr std::size_t kShown = 5;
  std::string out = std::to_string(beats.size()) + (beats.size() == 1 ? " beat: " : " beats: ");
  for (std::size_t i = 0; i < beats.size() && i < kShown; ++i) {
    out += (i == 0 ? "" : ", ") + named(state, beats[i].component) + " #" + std::to_string(beats[i].sequence);
  }
  if (beats.size() > kShown) out += " and " + std::to_string(beats.size() - kShown) + " more";
  return out;
}

Value beats_json(const std::vector<velkin_engine::BeatChange>& beats) {
  Value::Array list;
  for (const auto& b : beats) {
    list.emplace_back(Value::Object{{"component", b.component.to_string()}, {"sequence", b.sequence}});
  }
  return list;
}

// What salvage does about a fault.
std::string remedy(const VigilState& state, const store::SegmentFault& f) {
  // A fault without a drop range is one salvage leaves in place; otherwise the byte range it drops
  // and the beats lost with it are spelled out.
  if (!f.drop_end) return "written by a later version, which reads it; salvage leaves it";
  return "velkin journal salvage drops bytes " + std::to_string(f.offset) + "-" + std::to_string(*f.drop_end) + " (" +
         beats_said(state, f.dropped_beats) + ")";
}

}  // namespace

namespace {

// The fleet an export writes: the document, and what lies beside it.
struct Exported {
  VigilState document;
  velkin_contracts::FleetDetails details;
  std::vector<store::Mute> mutes;
};

std::expected<Exported, std::string> exported(const std::string& state, const Settings& settings) {
  // A configured store takes precedence over the state path, and the store's error is passed on as
  // is.
  if (settings.store || settings.store_file) {
    auto stored = from_store(settings);
    if (!stored) return std::unexpected(stored.error());
    return Exported{std::move(stored->state), std::move(stored->details), std::move(stored->mutes)};
  }
  auto document = store::load_state(state, store::Reading::Mapped);
  // Only the state file's error gets the path prefix; details and mutes errors are returned as
  // their readers give them.
  if (!document) return std::unexpected(state + ": " + document.error());
  auto details = store::read_details(store::side_path(state, store::kDetailsFile), *document);
  if (!details) return std::unexpected(details.error());
  auto mutes = store::read_mutes(store::side_path(state, store::kMutesFile));
  if (!mutes) return std::unexpected(mutes.error());
  return Exported{std::move(*document), std::move(*details), std::move(*mutes)};
}

}  // namespace

int export_state(const std::string& state, const Settings& settings, Output& out) {
  if (settings.output) {
    // The empty suffix checks the output path itself, then its details and mutes companions; any
    // path refuse_state_files rejects stops the command before anything is read or written.
    for (const std::string_view suffix : {std::string_view(), store::kDetailsFile.suffix, store::kMutesFile.suffix}) {
      if (auto allowed = store::refuse_state_files(*settings.output + std::string(suffix), state); !allowed) {
        std::fprintf(stderr, "velkin: error: %s\n", allowed.error().c_str());
        return kExitFailure;
      }
    }
  }
  auto fleet = exported(state, settings);
  if (!fleet) {
    std::fprintf(stderr, "velkin: error: %s\n", fleet.error().c_str());
    return kExitFailure;
  }
  const VigilState& document = fleet->document;
  if (settings.fleet) {
    // The fleet form goes to stdout or replaces the output file; no side files are written in this
    // form.
    const std::string text = velkin_fleet_file::fleet_text(velkin_fleet_file::fleet_of(document, fleet->details));
    if (!settings.output) {
      out.text(text);
      // A write error on stdout turns into the failure exit code.
      return std::ferror(stdout) ? kExitFailure : kExitSuccess;
    }
    auto saved = store::replace_file(*settings.output, text);
    return saved ? kExitSuccess : fail(*settings.output, saved.error());
  }
  if (settings.output) {
    // The file first, then its companions: what lies beside the state goes beside the copy.
    const std::string& to = *settings.output;
    if (auto saved = store::replace_file(to, velkin_contracts::write_state(document)); !saved) return fail(to, saved.error());
    const std::string details = store::side_path(to, store::kDetailsFile), mutes = store::side_path(to, store::kMutesFile);
    // Each companion is written only after the one before it succeeded; a failure stops there and
    // leaves what was already written.
    if (auto saved = store::write_details(details, fleet->details, document); !saved) return fail(details, saved.error());
    if (auto saved = store::write_mutes(mutes, fleet->mutes, document); !saved) return fail(mutes, saved.error());
    return kExitSuccess;
  }
  // Streamed piece by piece; the callback reports whether stdout has an error so far, and
  // write_state's result decides the exit code.
  const bool written = velkin_contracts::write_state(document, [&](std::string& piece) {
    out.text(piece);
    return !std::ferror(stdout);
  });
  return written ? kExitSuccess : kExitFailure;
}

int check_journal(const std::string& state, const Settings& settings, Output& out) {
  auto inspected = store::inspect_journal(state);
  if (!inspected) return fail(state, inspected.error());
  const auto& segments = inspected->reading.segments;
  const std::optional<std::string>& failure = inspected->reading.failure;
  std::size_t records = 0;
  Value::Array listed;
  for (const auto& r : segments) {
    // Only segments that are in the chain and were reached count toward the record total in the
    // summary.
    if (r.in_chain && r.reached) records += r.records;
    if (settings.json) {
      Value::Object o{{"segment", file_name(r.file.path)}, {"bytes", r.size}, {"applied", r.in_chain}};
      // A segment's JSON carries either its header figures, the cut-at-creation flag, or its
      // header error, never more than one of these.
      if (r.header) {
        o.emplace("previous", r.header->previous);
        o.emplace("batches", static_cast<std::uint64_t>(r.batches));
        o.emplace("records", static_cast<std::uint64_t>(r.records));
        o.emplace("written", r.good_length);
        o.emplace("torn_bytes", r.torn_bytes);
      } else if (r.cut_at_creation) {
        o.emplace("cut_at_creation", true);
      } else {
        o.emplace("damage", r.header_error);
      }
      Value::Array faults;
      for (const auto& f : r.faults) {
        Value::Object fault{{"offset", f.offset}, {"what", f.what}, {"salvage_drops", f.drop_end.has_value()}};
        if (f.drop_end) {
          fault.emplace("drop_end", *f.drop_end);
          fault.emplace("beats", beats_json(f.dropped_beats));
        }
        faults.emplace_back(std::move(fault));
      }
      o.emplace("faults", std::move(faults));
      listed.emplace_back(std::move(o));
      // In JSON mode no text line is written for the segment; the array is printed once after the
      // loop.
      continue;
    }
    std::string line = file_name(r.file.path) + ": ";
    if (r.cut_at_creation) {
      line += "its creation was cut short (" + std::to_string(r.size) +
              " bytes, nothing in it): set aside by the next run that writes";
    } else if (!r.header) {
      line += "unreadable (" + r.header_error + ")";
    } else {
      line += r.in_chain ? "applied" : "of another version of the state file (set aside by the next run that writes)";
      line += " \xC2\xB7 " + counted(r.batches, "batch", "batches") + ", " + counted(r.records, "record", "records") + ", " +
              std::to_string(r.good_length) + " of its " + std::to_string(r.size) +
              " bytes written (the rest room for appends)";
      // Each fault is followed by what salvage would do about it, from remedy.
      for (const auto& f : r.faults) line += " \xC2\xB7 " + f.message() + ": " + remedy(inspected->state, f);
      if (r.torn_bytes != 0) {
        line += " \xC2\xB7 " + std::to_string(r.torn_bytes) + " bytes of an append never answered, left out";
      }
    }
    out.line(line);
  }
  if (settings.json) {
    out.line(brask_contracts::json::to_compact(Value(std::move(listed))));
  } else if (segments.empty()) {
    out.line("no journal: the state file holds everything");
  } else {
    // The summary counts every segment but only applied records, and names the reading failure
    // when there is one.
    out.line(counted(segments.size(), "segment", "segments") + ", " +
             counted(records, "record", "records") + " " + (failure ? "read; every load fails: " + *failure : "applied; no damage"));
  }
  // The exit code follows the reading failure alone, not the faults listed per segment.
  return failure ? kExitFailure : kExitSuccess;
}

int salvage_journal(const std::string& state, const Settings&, Output& out) {
  // The lock covers both the inspection and the salvage: it lives until the function returns.
  auto lock = store::StateLock::acquire(state);
  if (!lock) return fail(state, lock.error());
  auto inspected = store::inspect_journal(state);
  if (!inspected) return fail(state, inspected.error());
  auto salvaged = store::salvage(inspected->target, inspected->reading);
  if (!salvaged) return fail(state, salvaged.error());
  for (const auto& s : *salvaged) {
    std::string line = file_name(s.segment) + ": dropped ";
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
      const auto& f = s.faults[i];
      line += (i == 0 ? "" : "; ") + std::string("bytes ") + std::to_string(f.offset) + "-" + std::to_string(*f.drop_end) +
              " (" + f.what + ", " + beats_said(inspected->state, f.dropped_beats) + ")";
    }
    // One line per salvaged segment: each dropped range with its reason and beats, then the file
    // named by kept_in.
    out.line(line + ", kept in " + file_name(s.kept_in));
  }
  // An empty result still succeeds, with a line saying so.
  if (salvaged->empty()) out.line("nothing to salvage");
  return kExitSuccess;
}

}  // namespace velkin
