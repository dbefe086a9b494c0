#include "http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "log.hpp"

namespace velkind {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

namespace {

// What the server needs of a session of either kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if it is waiting for a request.
  virtual void close_if_idle() = 0;
  // Closes it, whatever it is doing.
  virtual void drop() = 0;
  [[nodiscard]] virtual const std::string& client() const = 0;

  std::list<SessionBase*>::iterator waiting_place;  // in Shared::waiting, while listed
  bool waiting = false;
};

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

struct HttpServer::Shared {
  Shared(asio::io_context& io, Limits l, Handler h, OnRefused r, std::shared_ptr<ssl::context> t)
      : acceptor(io), pause(io), limits(std::move(l)), handler(std::move(h)), on_refused(std::move(r)), tls(std::move(t)) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // after a failed accept
  Limits limits;
  Handler handler;
  OnRefused on_refused;
  std::shared_ptr<ssl::context> tls;  // HTTPS when set; a new connection takes the one in force
  bool shutting_down = false;
  // Touched on the server's thread only.
  std::unordered_set<SessionBase*> sessions;
  std::list<SessionBase*> waiting;  // for a request, sent in part or not at all: the longest waiting first
  std::unordered_map<std::string, std::size_t> per_client;  // open connections by client_key
  std::size_t dropped = 0;  // sessions closed for room that have not ended yet

  // Sessions that hold a connection, not counting those on their way out.
  [[nodiscard]] std::size_t open() const { return sessions.size() - dropped; }

  void wait(SessionBase* s) {
    if (s->waiting) waiting.erase(s->waiting_place);
    s->waiting_place = waiting.insert(waiting.end(), s);
    s->waiting = true;
  }
  void stop_waiting(SessionBase* s) {
    if (s->waiting) waiting.erase(s->waiting_place);
    s->waiting = false;
  }
  void refused(unsigned status, std::string_view why, const std::string& client) const {
    if (on_refused) on_refused(status, why, client);
  }
};

Response error_response(unsigned status, std::string_view message) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "error: " + std::string(message) + "\n";
  return response;
}

namespace {

// One connection: wait for a request to begin, read it whole, hand it over, write the answer, and
// again while kept alive. `Stream` is a plain TCP stream, or a TLS stream over one whose handshake
// comes first.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... TlsContext>
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared, std::string key, TlsContext&... tls)
      : stream_(std::move(socket), tls...), timer_(stream_.get_executor()), shared_(std::move(shared)), key_(std::move(key)) {
    beast::error_code ec;
    const auto peer = socket_().remote_endpoint(ec);
    if (!ec) {
      peer_ = peer.address();
      client_ = forwarded_client(peer_, {}, {}).to_string();
    }
    shared_->sessions.insert(this);
    ++shared_->per_client[key_];
  }
  ~Session() override {
    if (dropped_) --shared_->dropped;
    shared_->stop_waiting(this);
    shared_->sessions.erase(this);
    if (const auto it = shared_->per_client.find(key_); it != shared_->per_client.end() && --it->second == 0) {
      shared_->per_client.erase(it);
    }
  }

  // The TLS handshake (within the idle timeout), then the first request.
  void start() {
    shared_->wait(this);
    if constexpr (kTls) {
      start_timer(shared_->limits.idle_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->timer_.cancel();
        if (ec || self->timed_out_) return self->close();
        self->await();
      });
    } else {
      await();
    }
  }

  void close_if_idle() override {
    if (waiting) cancel();
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    ++shared_->dropped;
    shared_->stop_waiting(this);
    close();
  }

  [[nodiscard]] const std::string& client() const override { return client_; }

 private:
  tcp::socket& socket_() { return beast::get_lowest_layer(stream_).socket(); }

  // Waits for a request to begin (within the idle timeout), then reads it whole (within the
  // request timeout). A pipelined request already in the buffer begins at once.
  void await() {
    if (shared_->shutting_down) return close();
    shared_->wait(this);
    begun_ = false;
    if (buffer_.size() > 0) return read();
    start_timer(shared_->limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->timer_.cancel();
      self->buffer_.commit(n);
      if (ec || self->timed_out_ || self->dropped_) return self->close();  // silent, gone, or closed for room
      self->read();
    });
  }

  void read() {
    begun_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.header_bytes));
    parser_->body_limit(shared_->limits.body_bytes);
    start_timer(shared_->limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // A deadline for the operations under way: when it passes, they are cancelled, and the socket
  // stays open for a 408.
  void start_timer(std::chrono::seconds limit) {
    timed_out_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the operation finished in time
      self->timed_out_ = true;
      self->cancel();
    });
  }

  void on_read(beast::error_code ec) {
    timer_.cancel();
    shared_->stop_waiting(this);
    if (dropped_) return close();
    if (timed_out_) return refuse(408, "request not complete in time");
    if (ec == http::error::header_limit) return refuse(431, "request header fields too large");
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400, "malformed request");
    }
    if (ec) return close();  // the peer went away, or the server shuts down
    const Request request = parser_->release();
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;
    client_ = forwarded_client(peer_, request["X-Forwarded-For"], shared_->limits.trusted_proxies).to_string();
    auto self = this->shared_from_this();
    // The answer may come from another thread: the session goes back to its own, so that it is
    // written, and released, there.
    shared_->handler(request, client_, [self](Response response) mutable {
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
        self->write(std::move(response), self->keep_alive_);
      });
    });
  }

  void refuse(unsigned status, std::string_view why) {
    shared_->refused(status, why, client_);
    version_ = 11;
    head_ = false;
    write(error_response(status, why), false);
  }

  void write(Response response, bool keep_alive) {
    if (dropped_) return close();
    response.version(version_);
    response.keep_alive(keep_alive && !shared_->shutting_down);
    response.prepare_payload();
    if (head_) {
      // The answer to a HEAD is the GET's without its body: the length stays.
      const std::size_t length = response.body().size();
      response.body().clear();
      response.content_length(length);
    }
    auto message = std::make_shared<Response>(std::move(response));
    start_timer(shared_->limits.request_timeout);
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      if (ec || self->timed_out_ || !message->keep_alive()) return self->close();
      self->await();
    });
  }

  // The socket's operations under way, ended; none when it is closed already.
  void cancel() {
    beast::error_code ignored;
    socket_().cancel(ignored);
  }

  // Without TLS's close_notify: every answer carries its length, so a client knows it is whole.
  void close() {
    beast::error_code ignored;
    socket_().shutdown(tcp::socket::shutdown_send, ignored);
    socket_().close(ignored);
  }

  Stream stream_;
  asio::steady_timer timer_;
  bool timed_out_ = false;
  bool begun_ = false;    // the request awaited has begun to arrive
  bool dropped_ = false;  // closed to make room for another connection
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::Shared> shared_;
  std::string key_;  // client_key of the peer
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;  // the request is a HEAD
  asio::ip::address peer_;
  std::string client_;  // the peer's address, or the client a trusted proxy named
};

// Refuses a connection before any session is made for it: a plain 503 sent if the socket takes
// it at once (nothing is waited for), then closed.
void refuse_connection(tcp::socket& socket, bool tls) {
  if (!tls) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 44\r\n"
        "Connection: close\r\n\r\nerror: too many connections from this client\n";
    [[maybe_unused]] const auto sent = ::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Limits limits, Handler handler,
                       OnRefused on_refused, std::shared_ptr<ssl::context> tls)
    : shared_(std::make_shared<Shared>(io, std::move(limits), std::move(handler), std::move(on_refused), std::move(tls))) {
  shared_->acceptor.open(endpoint.protocol());
  shared_->acceptor.set_option(asio::socket_base::reuse_address(true));
  if (endpoint.protocol() == tcp::v6()) shared_->acceptor.set_option(asio::ip::v6_only(true));
  shared_->acceptor.bind(endpoint);
  shared_->acceptor.listen(asio::socket_base::max_listen_connections);
  accept();
}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const { return shared_->acceptor.local_endpoint(); }

void HttpServer::accept() {
  shared_->acceptor.async_accept([this, shared = shared_](beast::error_code ec, tcp::socket socket) {
    if (shared->shutting_down || !shared->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: the connection that waited longest for a request gives one back,
      // and accepting goes on after a pause rather than at once.
      log_repeated("accept", Priority::Error, "a connection could not be accepted", {{"reason", ec.message()}});
      if (!shared->waiting.empty()) shared->waiting.front()->drop();
      shared->pause.expires_after(kAcceptPause);
      shared->pause.async_wait([this, shared](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored).address();
    const std::string key = client_key(peer);
    const Limits& limits = shared->limits;
    const auto held = shared->per_client.find(key);
    if (held != shared->per_client.end() && held->second >= limits.max_connections_per_client &&
        !trusted(limits.trusted_proxies, peer)) {
      shared->refused(503, "too many connections from this client", forwarded_client(peer, {}, {}).to_string());
      refuse_connection(socket, shared->tls != nullptr);
    } else {
      if (shared->open() >= limits.max_connections) {
        if (shared->waiting.empty()) {
          shared->refused(503, "too many connections", forwarded_client(peer, {}, {}).to_string());
          refuse_connection(socket, shared->tls != nullptr);
          return accept();
        }
        SessionBase* oldest = shared->waiting.front();
        shared->refused(503, "closed the connection that waited longest for a request, to make room", oldest->client());
        oldest->drop();
      }
      if (shared->tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), shared, key, *shared->tls)->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket), shared, key)->start();
      }
    }
    accept();
  });
}

void HttpServer::shut_down() {
  shared_->shutting_down = true;
  beast::error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->pause.cancel();
  // Sessions erase themselves from the set as they end: close from a copy.
  const std::vector<SessionBase*> sessions(shared_->sessions.begin(), shared_->sessions.end());
  for (SessionBase* s : sessions) s->close_if_idle();
}

void HttpServer::use_tls(std::shared_ptr<ssl::context> tls) { shared_->tls = std::move(tls); }

}  // namespace velkind
