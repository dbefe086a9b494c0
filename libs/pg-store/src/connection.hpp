// A connection to PostgreSQL through libpq, closed at the end of its scope. Failures are the
// server's (or libpq's) message, without its trailing newline.
#pragma once

#include <libpq-fe.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin_pg_store {

class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, &PQclear) {}
  [[nodiscard]] int count() const { return PQntuples(result_.get()); }
  [[nodiscard]] bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  [[nodiscard]] std::string_view text(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  // A bytea column, its bytes as they were stored.
  [[nodiscard]] std::string bytes(int row, int column) const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// A parameter: text, or NULL.
using Parameter = std::optional<std::string>;

class Connection {
 public:
  // Waits at most ten seconds for the server, unless the URL says otherwise.
  [[nodiscard]] static std::expected<Connection, std::string> open(const std::string& url);
  // Whether the connection is still there.
  [[nodiscard]] bool ok() const { return PQstatus(connection_.get()) == CONNECTION_OK; }

  // Statements without parameters, one after another.
  [[nodiscard]] std::expected<void, std::string> run(const std::string& sql);
  [[nodiscard]] std::expected<Rows, std::string> query(const std::string& sql, const std::vector<Parameter>& parameters = {});
  // COPY ... FROM STDIN with `data` in COPY's text format.
  [[nodiscard]] std::expected<void, std::string> copy_in(const std::string& command, std::string_view data);

 private:
  explicit Connection(PGconn* connection) : connection_(connection, &PQfinish) {}
  [[nodiscard]] std::string error() const;
  [[nodiscard]] std::expected<Rows, std::string> checked(PGresult* result);

  std::unique_ptr<PGconn, void (*)(PGconn*)> connection_;
};

// A field of COPY's text format: bytes as bytea's hex form, escaped for COPY.
[[nodiscard]] std::string copy_bytes(std::string_view bytes);

}  // namespace velkin_pg_store
