/*
 * Wraps libpq so that callers get either results or the server's message, as std::expected.
 * Connection::open builds the connection. run, query and copy_in each hand their PGresult to
 * checked, which turns any status other than a command or tuples result into error(). Rows owns a
 * result and frees it with PQclear, and Connection owns the PGconn and frees it with PQfinish, so
 * both types are move-only. copy_bytes forms the bytea fields that COPY text data carries.
 */
#include "connection.hpp"

namespace velkin_pg_store {

std::string Rows::bytes(int row, int column) const {
  std::size_t length = 0;
  // Unescapes the text form of a bytea value into new memory of `length` bytes; a null return
  // gives an empty string.
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
  if (raw == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return out;
}

std::expected<Connection, std::string> Connection::open(const std::string& url) {
  // The URL's own values come later, and so win.
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {"10", url.c_str(), nullptr};
  // The last argument lets the URL string be expanded into connection keywords.
  PGconn* raw = PQconnectdbParams(keywords, values, 1);
  // Wrapped before the checks so that a connection that failed is still finished when this object
  // goes.
  Connection connection(raw);
  if (raw == nullptr) return std::unexpected(std::string("out of memory"));
  if (PQstatus(raw) != CONNECTION_OK) return std::unexpected(connection.error());
  // Quiet: the notices of CREATE ... IF NOT EXISTS and the like are not ours to print.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return connection;
}

std::string Connection::error() const {
  std::string message = PQerrorMessage(connection_.get());
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

std::expected<Rows, std::string> Connection::checked(PGresult* result) {
  // Owned at once, so the result is cleared on the error path too.
  Rows rows(result);
  const auto status = PQresultStatus(result);
  // error() reads the connection's last message, which libpq sets when a result fails.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error());
  return rows;
}

std::expected<void, std::string> Connection::run(const std::string& sql) {
  auto done = checked(PQexec(connection_.get(), sql.c_str()));
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

std::expected<Rows, std::string> Connection::query(const std::string& sql, const std::vector<Parameter>& parameters) {
  std::vector<const char*> values;
  // An empty parameter becomes a null pointer, which libpq sends as SQL NULL; every parameter goes
  // as text, and the result comes back as text.
  for (const auto& p : parameters) values.push_back(p ? p->c_str() : nullptr);
  return checked(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0));
}

std::expected<void, std::string> Connection::copy_in(const std::string& command, std::string_view data) {
  auto started = PQexec(connection_.get(), command.c_str());
  // `command` must be a COPY ... FROM STDIN; data may follow only a PGRES_COPY_IN result.
  const bool ready = PQresultStatus(started) == PGRES_COPY_IN;
  PQclear(started);
  if (!ready) return std::unexpected(error());
  // Sent in pieces of a megabyte: libpq buffers what it is given.
  constexpr std::size_t kPiece = 1 << 20;
  // Example: 2.5 MiB of data goes as pieces of 1 MiB, 1 MiB and 0.5 MiB.
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const auto piece = data.substr(at, kPiece);
    if (PQputCopyData(connection_.get(), piece.data(), static_cast<int>(piece.size())) != 1) return std::unexpected(error());
  }
  if (PQputCopyEnd(connection_.get(), nullptr) != 1) return std::unexpected(error());
  // The COPY's own outcome is the result after the end; any further results are drained so the
  // connection is free for the next command.
  auto ended = checked(PQgetResult(connection_.get()));
  while (PGresult* more = PQgetResult(connection_.get())) PQclear(more);
  if (!ended) return std::unexpected(std::move(ended).error());
  return {};
}

std::string copy_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // COPY reads the two backslashes as one, so the server sees bytea's hex prefix.
  std::string out = "\\\\x";  // a backslash, escaped for COPY
  out.reserve(3 + 2 * bytes.size());
  // Each byte becomes two lowercase hex digits, high nibble first: 0xAB gives "ab", so a field of
  // n bytes is 3 + 2n characters.
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace velkin_pg_store
