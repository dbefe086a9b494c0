// An HTTP/1.1 server on Boost.Beast with keep-alive, one thread and no thread per connection:
// a connection that waits for its answer costs a descriptor and a little memory. The server
// enforces the limits of a request (header and body size, the time to begin it and the time to
// send it whole) and of connections (at most so many open, and so many from one client), and
// passes each complete request to a handler, which answers at once or later, from any thread.
//
// No client can starve the others: one that holds too many connections has the new ones refused
// (503), and at the cap of all connections the one that has waited longest for a request (sent in
// part or not at all) is closed to make room, so that a supervisor's /healthz is still answered. A
// failed accept (out of descriptors) is retried after a pause, not at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client_address.hpp"

namespace velkind {

namespace ssl = boost::asio::ssl;

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Reply = std::function<void(Response)>;
// A request and the address of the client that sent it (behind a trusted proxy, the one it names).
using Handler = std::function<void(const Request&, const std::string& client, Reply)>;
// Told of each request (or connection) the server refuses itself (408, 413, 431, 400, 503), with a
// short reason.
using OnRefused = std::function<void(unsigned status, std::string_view why, const std::string& client)>;

struct Limits {
  std::chrono::seconds idle_timeout;     // for a request to begin: the first, or the next on a kept-alive connection
  std::chrono::seconds request_timeout;  // for a request begun to be whole
  std::size_t max_connections;           // open at once
  std::size_t max_connections_per_client;  // from one client address (an IPv6 client: its /64)
  std::vector<Network> trusted_proxies;  // spared the per-client limit; their X-Forwarded-For names the client
  std::size_t header_bytes = 8 * 1024;
  std::size_t body_bytes = 64 * 1024;
};

// A response whose body is one line, "error: MESSAGE".
[[nodiscard]] Response error_response(unsigned status, std::string_view message);

class HttpServer {
 public:
  // With `tls`, HTTPS: each connection's TLS handshake comes first, within the idle timeout.
  HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint, Limits limits,
             Handler handler, OnRefused on_refused, std::shared_ptr<ssl::context> tls = nullptr);
  ~HttpServer();

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Stops accepting and closes idle connections; the others close once their answer is written.
  void shut_down();
  // Connections accepted from now on use this TLS context (a certificate read again); on the
  // server's thread.
  void use_tls(std::shared_ptr<ssl::context> tls);

  struct Shared;

 private:
  void accept();
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkind
