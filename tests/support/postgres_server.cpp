#include "postgres_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velkin_test_support {

namespace fs = std::filesystem;

namespace {

// A port free on 127.0.0.1 now.
int free_port() {
  // Binding with sin_port left at 0 makes the kernel choose an unused port, and getsockname reads
  // back which one; if either call fails the result stays 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start() {
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  // The newest server installed.
  std::error_code ignored;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
    const fs::path bin = version.path() / "bin";
    // Keeps the bin path whose string sorts last among those holding initdb; if
    // /usr/lib/postgresql is absent the error goes to `ignored` and bin_ stays empty.
    if (fs::exists(bin / "initdb") && bin.string() > server->bin_) server->bin_ = bin.string();
  }
  if (server->bin_.empty()) return std::unexpected(std::string("no PostgreSQL server: apt-get install postgresql"));
  char name[] = "/tmp/velkin-pg-XXXXXX";
  // mkdtemp rewrites the six X's in place, so `name` then holds the path of the directory it
  // created.
  if (::mkdtemp(name) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  server->directory_ = name;
  // As root, the directory must belong to postgres because run executes initdb and pg_ctl as that
  // user; any chown failure is reported as a missing user.
  if (::geteuid() == 0 && std::system(("chown postgres: " + server->directory_).c_str()) != 0) {
    return std::unexpected(std::string("no user postgres to run the server as"));
  }
  // From here port_ is set, so the destructor will also try to stop a server; -A trust lets user
  // velkin connect without a password.
  server->port_ = free_port();
  const std::string& d = server->directory_;
  if (server->run("initdb -D " + d + "/data -U velkin -A trust -E UTF8 --no-sync >" + d + "/initdb.log 2>&1") != 0) {
    return std::unexpected("initdb failed: see " + d + "/initdb.log");
  }
  if (!server->resume()) return std::unexpected("the server did not start: see " + d + "/server.log");
  return server;
}

bool PostgresServer::resume() const {
  const std::string& d = directory_;
  // -w waits until the server accepts connections, -k puts its Unix socket in the test's
  // directory, and fsync=off gives up durability for speed; true only when pg_ctl exits with 0.
  return run("pg_ctl -D " + d + "/data -l " + d + "/server.log -w -o \"-p " + std::to_string(port_) + " -k " + d +
             " -c listen_addresses=127.0.0.1 -c fsync=off\" start >/dev/null") == 0;
}

bool PostgresServer::halt() const {
  return run("pg_ctl -D " + directory_ + "/data -m fast -w stop >/dev/null") == 0;
}

int PostgresServer::run(const std::string& command) const {
  // As root every program runs through runuser as postgres, so the files it makes belong to that
  // user.
  const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  return std::system((as + bin_ + "/" + command).c_str());
}

PostgresServer::~PostgresServer() {
  // Immediate mode skips a clean shutdown; its output and failure are discarded, and remove_all
  // ignores errors as well.
  if (port_ != 0) run("pg_ctl -D " + directory_ + "/data -m immediate -w stop >/dev/null 2>&1");
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

bool PostgresServer::sql(const std::string& database, const std::string& statement) const {
  // ON_ERROR_STOP makes psql exit non-zero when the statement fails, which is what the result
  // reports; the statement sits inside double quotes on the shell line.
  return run("psql -q -v ON_ERROR_STOP=1 -d 'postgresql://velkin@127.0.0.1:" + std::to_string(port_) + "/" + database +
             "' -c \"" + statement + "\" >/dev/null 2>&1") == 0;
}

std::string PostgresServer::url(const std::string& database) {
  const std::string server = "postgresql://velkin@127.0.0.1:" + std::to_string(port_);
  // CREATE DATABASE runs from the postgres database; on a second call with the same name it fails
  // and the failure is ignored, so the same URL comes back.
  run("psql -q -d '" + server + "/postgres' -c 'CREATE DATABASE \"" + database + "\"' >/dev/null 2>&1");
  return server + "/" + database;
}

}  // namespace velkin_test_support
