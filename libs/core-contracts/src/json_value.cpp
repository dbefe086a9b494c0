/*
 * Serialises a Value to compact JSON text. write visits the value's variant and calls the matching
 * Writer method, while arrays and objects recurse into write for each element or member, with keys
 * going through Writer::key. to_compact runs this into a fresh string.
 */
#include "brask_contracts/json/value.hpp"

#include "brask_contracts/json/writer.hpp"

namespace brask_contracts::json {
namespace {

void write(Writer& w, const Value& value) {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::int64_t i) const { w.integer(i); }
    void operator()(std::uint64_t u) const { w.unsigned_integer(u); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    // The recursion goes as deep as the value nests.
    void operator()(const Value::Array& a) const {
      w.begin_array();
      for (const auto& element : a) write(w, element);
      w.end_array();
    }
    void operator()(const Value::Object& o) const {
      w.begin_object();
      for (const auto& [key, member] : o) {
        w.key(key);
        write(w, member);
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, value.variant());
}

}  // namespace

std::string to_compact(const Value& value) {
  std::string out;
  Writer w(out, Writer::Style::Compact);
  write(w, value);
  return out;
}

}  // namespace brask_contracts::json
