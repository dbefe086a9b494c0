// A PostgreSQL server of the test's own: initdb in a temporary directory, then pg_ctl start on a
// port it picks, on 127.0.0.1 and a socket in that directory; stopped and removed at the end of
// its scope. As root it runs as the unprivileged `postgres` user, as initdb refuses root.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace velkin_test_support {

class PostgresServer {
 public:
  // The server, or why there is none (Debian's postgresql is not installed, or it did not start).
  [[nodiscard]] static std::expected<std::unique_ptr<PostgresServer>, std::string> start();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  // A libpq URL of a database of its own, made on first use.
  [[nodiscard]] std::string url(const std::string& database);
  [[nodiscard]] int port() const { return port_; }
  // Stops the server (fast: sessions are ended at once) and starts it again on the same port.
  [[nodiscard]] bool halt() const;
  [[nodiscard]] bool resume() const;
  // Runs one SQL statement with psql in a database of its; whether it succeeded.
  [[nodiscard]] bool sql(const std::string& database, const std::string& statement) const;

 private:
  PostgresServer() = default;
  // Runs a server program as the server's user; its exit status.
  int run(const std::string& command) const;

  std::string bin_, directory_;
  int port_ = 0;
};

}  // namespace velkin_test_support
