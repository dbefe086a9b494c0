#include "journal_commands.hpp"

#include "brask_contracts/json/value.hpp"
#include "store_commands.hpp"
#include "velkin_contracts/state_json.hpp"
#include "velkin_state_store/journal.hpp"
#include "velkin_state_store/replace_file.hpp"
#include "velkin_state_store/state_file.hpp"

namespace velkin {

namespace store = velkin_state_store;
using brask_contracts::json::Value;

namespace {

int fail(const std::string& state, const std::string& message) {
  std::fprintf(stderr, "velkin: error: %s: %s\n", state.c_str(), message.c_str());
  return kExitFailure;
}

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a segment of the chain must be cut for a load to read it.
std::optional<store::Damage> damage_of(const store::SegmentReport& r) {
  if (!r.in_chain || !r.scan) return std::nullopt;
  return store::damage_of(*r.scan, r.last_in_chain);
}

struct Inspected {
  std::string target;
  std::vector<store::SegmentReport> reports;
};

std::expected<Inspected, std::string> inspect(const std::string& state) {
  auto target = store::resolve_links(state);
  if (!target) return std::unexpected(std::move(target).error());
  auto file = store::checksum_file(*target);
  if (!file) return std::unexpected(std::move(file).error());
  auto reports = store::inspect_journal(*target, *file);
  if (!reports) return std::unexpected(std::move(reports).error());
  return Inspected{*target, std::move(*reports)};
}

}  // namespace

int export_state(const std::string& state, const Settings& settings, Output& out) {
  const bool in_store = settings.store || settings.store_file;
  auto document = in_store ? from_store(settings) : store::load_state(state, store::Reading::Mapped);
  if (!document) {
    std::fprintf(stderr, "velkin: error: %s%s\n", in_store ? "" : (state + ": ").c_str(), document.error().c_str());
    return kExitFailure;
  }
  if (settings.output) {
    if (auto saved = store::replace_file(*settings.output, velkin_contracts::write_state(*document)); !saved) {
      return fail(*settings.output, saved.error());
    }
    return kExitSuccess;
  }
  const bool written = velkin_contracts::write_state(*document, [&](std::string& piece) {
    out.text(piece);
    return !std::ferror(stdout);
  });
  return written ? kExitSuccess : kExitFailure;
}

int check_journal(const std::string& state, const Settings& settings, Output& out) {
  auto inspected = inspect(state);
  if (!inspected) return fail(state, inspected.error());
  bool damaged = false;
  std::size_t records = 0;
  Value::Array listed;
  for (const auto& r : inspected->reports) {
    const auto damage = damage_of(r);
    damaged = damaged || damage || !r.scan;
    if (r.scan && r.in_chain) records += r.scan->records;
    if (settings.json) {
      Value::Object o{{"segment", file_name(r.file.path)}, {"bytes", r.size}, {"applied", r.in_chain}};
      if (r.scan) {
        o.emplace("previous", r.scan->header.previous);
        o.emplace("batches", static_cast<std::uint64_t>(r.scan->batches));
        o.emplace("records", static_cast<std::uint64_t>(r.scan->records));
        o.emplace("written", r.scan->good_length);
        o.emplace("torn_bytes", r.scan->torn_bytes);
      }
      if (damage) {
        o.emplace("damage_offset", damage->offset);
        o.emplace("damage", damage->what);
      } else if (!r.scan) {
        o.emplace("damage", r.error);
      }
      listed.emplace_back(std::move(o));
      continue;
    }
    std::string line = file_name(r.file.path) + ": ";
    if (!r.scan) {
      line += "unreadable (" + r.error + ")";
    } else {
      line += r.in_chain ? "applied" : "of another version of the state file (set aside by the next run that writes)";
      line += " \xC2\xB7 " + std::to_string(r.scan->batches) + " batches, " + std::to_string(r.scan->records) +
              " records, " + std::to_string(r.scan->good_length) + " of its " + std::to_string(r.size) +
              " bytes written (the rest room for appends)";
      if (damage) {
        line += " \xC2\xB7 damaged at offset " + std::to_string(damage->offset) + " (" + damage->what +
                "): velkin journal salvage sets the rest aside";
      } else if (r.scan->torn_bytes != 0) {
        line += " \xC2\xB7 " + std::to_string(r.scan->torn_bytes) + " bytes of an append never answered, left out";
      }
    }
    out.line(line);
  }
  if (settings.json) {
    out.line(brask_contracts::json::to_compact(Value(std::move(listed))));
  } else {
    out.line(inspected->reports.empty() ? "no journal: the state file holds everything"
             : std::to_string(inspected->reports.size()) + (inspected->reports.size() == 1 ? " segment, " : " segments, ") +
                   std::to_string(records) + " records applied; " +
                   (damaged ? "damaged" : "no damage"));
  }
  return damaged ? kExitFailure : kExitSuccess;
}

int salvage_journal(const std::string& state, const Settings&, Output& out) {
  auto lock = store::StateLock::acquire(state);
  if (!lock) return fail(state, lock.error());
  auto inspected = inspect(state);
  if (!inspected) return fail(state, inspected.error());
  int salvaged = 0;
  for (const auto& r : inspected->reports) {
    const auto damage = damage_of(r);
    if (!damage) continue;
    out.line(file_name(r.file.path) + ": drops " + std::to_string(r.size - damage->offset) + " bytes from offset " +
             std::to_string(damage->offset) + " (" + damage->what + "), kept in " + file_name(r.file.path) + ".damaged");
    std::fflush(stdout);
    if (auto kept = store::set_aside_tail(r.file.path, damage->offset); !kept) return fail(r.file.path, kept.error());
    ++salvaged;
  }
  if (salvaged == 0) out.line("nothing to salvage");
  return kExitSuccess;
}

}  // namespace velkin
