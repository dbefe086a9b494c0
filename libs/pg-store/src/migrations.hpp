// The schema's versions: each migration's SQL, from migrations/NNNN_name.sql, in order.
#pragma once

#include <string_view>
#include <vector>

namespace velkin_pg_store {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

[[nodiscard]] const std::vector<Migration>& migrations();

}  // namespace velkin_pg_store
