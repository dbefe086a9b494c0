/*
 * Reads and writes small JSON files shaped as an object whose one known member holds a list of
 * objects. Reading hands each object to a callback; writing replaces the whole file.
 */
#include "velkin_state_store/side_files.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "brask_error/try.hpp"
#include "velkin_state_store/os_error.hpp"
#include "velkin_state_store/replace_file.hpp"

namespace velkin_state_store {

namespace json = brask_contracts::json;

std::expected<void, std::string> read_side_file(const std::string& path, const SideFile& file, const ReadEntry& entry) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file reads as having no entries.
    if (errno == ENOENT) return {};
    return std::unexpected(path + ": " + os_error(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  json::Reader r(text);
  auto parse = [&]() -> std::expected<void, json::Error> {
    if (TRY(r.peek_kind()) != json::Kind::Object) return r.fail_at_next("expected an object");
    TRY_VOID(r.begin_object());
    // Every member named file.list is read, so a repeated key passes its entries to the callback
    // again.
    while (const auto key = TRY(r.next_key())) {
      if (*key != file.list) {
        TRY_VOID(r.skip_value());  // unknown members are skipped
        continue;
      }
      if (TRY(r.peek_kind()) != json::Kind::Array) return r.fail_at_next("expected a list");
      TRY_VOID(r.begin_array());
      while (TRY(r.next_element())) {
        if (TRY(r.peek_kind()) != json::Kind::Object) return r.fail_at_next("expected an object");
        TRY_VOID(entry(r));
      }
    }
    return r.finish();
  };
  // Errors name the file and, through describe, the point in the text where parsing stopped.
  if (auto parsed = parse(); !parsed) return std::unexpected(path + ": " + json::describe(text, parsed.error()));
  return {};
}

std::expected<void, std::string> write_side_file(const std::string& path, const SideFile& file,
                                                 json::Value::Array entries) {
  struct stat st {};
  if (entries.empty() && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};  // nothing to keep, nor to empty
  json::Value::Object whole;
  whole.emplace(std::string(file.list), std::move(entries));
  // One compact line and a newline, written whole into a new file that replace_file then installs
  // at the path.
  return replace_file(path, json::to_compact(json::Value(std::move(whole))) + "\n");
}

}  // namespace velkin_state_store
