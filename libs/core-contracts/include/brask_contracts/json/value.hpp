// A small JSON value for printed results: objects keep their members in ascending byte
// order of the keys, whatever order they were added in.
//
//   Value v = Value::Object{{"total", Value(3)}, {"fired", Value(1)}};
//   to_compact(v);  // {"fired":1,"total":3}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace brask_contracts::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}  // finite
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  using Variant =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
  [[nodiscard]] const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// The value in compact form: no whitespace between tokens.
[[nodiscard]] std::string to_compact(const Value& value);

}  // namespace brask_contracts::json
