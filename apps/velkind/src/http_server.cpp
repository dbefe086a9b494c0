#include "http_server.hpp"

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

#include <optional>
#include <type_traits>
#include <unordered_set>

namespace velkind {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

namespace {

// What shutting down needs of a session of either kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if it is waiting for a request.
  virtual void close_if_idle() = 0;
};

}  // namespace

struct HttpServer::Shared {
  Shared(asio::io_context& io, Limits l, Handler h, OnRefused r, std::shared_ptr<ssl::context> t)
      : acceptor(io), limits(l), handler(std::move(h)), on_refused(std::move(r)), tls(std::move(t)) {}
  tcp::acceptor acceptor;
  Limits limits;
  Handler handler;
  OnRefused on_refused;
  std::shared_ptr<ssl::context> tls;  // HTTPS when set; a new connection takes the one in force
  bool shutting_down = false;
  std::unordered_set<SessionBase*> sessions;  // touched on the server's thread only
};

Response error_response(unsigned status, std::string_view message) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "error: " + std::string(message) + "\n";
  return response;
}

namespace {

// One connection: read a request, hand it over, write the answer, and again while kept alive.
// `Stream` is a plain TCP stream, or a TLS stream over one whose handshake comes first.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... TlsContext>
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared, TlsContext&... tls)
      : stream_(std::move(socket), tls...), timer_(stream_.get_executor()), shared_(std::move(shared)) {
    beast::error_code ec;
    const auto peer = socket_().remote_endpoint(ec);
    if (!ec) client_ = peer.address().to_string();
    shared_->sessions.insert(this);
  }
  ~Session() override { shared_->sessions.erase(this); }

  // The TLS handshake (within the idle timeout), then the first request.
  void start() {
    if constexpr (kTls) {
      start_timer();
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->timer_.cancel();
        if (ec || self->timed_out_) return self->close();
        self->read();
      });
    } else {
      read();
    }
  }

  void read() {
    if (shared_->shutting_down) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.header_bytes));
    parser_->body_limit(shared_->limits.body_bytes);
    start_timer();
    reading_ = true;
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void close_if_idle() override {
    if (reading_) socket_().cancel();
  }

 private:
  tcp::socket& socket_() { return beast::get_lowest_layer(stream_).socket(); }

  // The idle timeout: a request must be complete, and an answer written, within it. The
  // socket's operations are cancelled when it expires, and the socket stays open for a 408.
  void start_timer() {
    timed_out_ = false;
    timer_.expires_after(shared_->limits.idle_timeout);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: the operation finished in time
      self->timed_out_ = true;
      self->socket_().cancel();
    });
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    timer_.cancel();
    if (timed_out_) {
      // A client that sent part of a request is told; one that sent nothing is just closed.
      if (parser_->got_some() || buffer_.size() > 0) return refuse(408, "request not complete in time");
      return close();
    }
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
    if (shared_->on_refused) shared_->on_refused(status, why, client_);
    version_ = 11;
    head_ = false;
    write(error_response(status, why), false);
  }

  void write(Response response, bool keep_alive) {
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
    start_timer();
    http::async_write(stream_, *message, [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
      self->timer_.cancel();
      if (ec || self->timed_out_ || !message->keep_alive()) return self->close();
      self->read();
    });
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpServer::Shared> shared_;
  bool reading_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;   // the request is a HEAD
  std::string client_;  // the peer's address
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, Limits limits, Handler handler,
                       OnRefused on_refused, std::shared_ptr<ssl::context> tls)
    : shared_(std::make_shared<Shared>(io, limits, std::move(handler), std::move(on_refused), std::move(tls))) {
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
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      if (shared->tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), shared, *shared->tls)->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket), shared)->start();
      }
    }
    // A failed accept (out of descriptors, say) is retried with the next connection.
    accept();
  });
}

void HttpServer::shut_down() {
  shared_->shutting_down = true;
  beast::error_code ignored;
  shared_->acceptor.close(ignored);
  // Sessions erase themselves from the set as they end: close from a copy.
  const std::vector<SessionBase*> sessions(shared_->sessions.begin(), shared_->sessions.end());
  for (SessionBase* s : sessions) s->close_if_idle();
}

void HttpServer::use_tls(std::shared_ptr<ssl::context> tls) { shared_->tls = std::move(tls); }

}  // namespace velkind
