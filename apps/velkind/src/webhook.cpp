/*
 * Turns a webhook URL into the parts a request needs, and sends one signed POST as a coroutine.
 * parse_url accepts only http and https URLs with a host, fills in the scheme's default port and
 * builds the Host header and target. post resolves the host and connects on a stream limited by
 * the receiver's timeout. It sets the idempotency key, Basic authorization from any user info and
 * both signatures when the hook has a secret. Over HTTPS it wraps the connected stream in TLS
 * before writing, and it returns the status, whatever it is.
 */
#include "webhook.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <stdexcept>

#include "signing.hpp"

namespace velkind {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string base64(std::string_view text) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL
  // EVP_EncodeBlock writes; "user:pass" (9 bytes) needs 12 plus 1, and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<Url> parse_url(const std::string& text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Url url;
  if (u.scheme() == "https") {
    url.https = true;
  } else if (u.scheme() != "http") {
    return std::nullopt;
  }
  url.host = u.host_address();  // an IPv6 address without its brackets
  if (url.host.empty()) return std::nullopt;
  const std::string default_port = url.https ? "443" : "80";
  url.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  const std::string shown_host = u.host_type() == boost::urls::host_type::ipv6 ? "[" + url.host + "]" : url.host;
  url.host_header = url.port == default_port ? shown_host : shown_host + ":" + url.port;
  // An empty path becomes "/", and any query is kept encoded after it.
  url.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) url.user_info = std::string(u.userinfo());
  return url;
}

asio::awaitable<unsigned> post(const Url& url, const ReceiverSpec& config, const Webhook& hook, const Delivery& d,
                               asio::ssl::context* tls) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  beast::tcp_stream stream(executor);
  stream.expires_after(config.timeout);
  const auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  http::request<http::string_body> request{http::verb::post, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::user_agent, "velkind/" VELKIN_VERSION);
  request.set(http::field::content_type, "application/json");
  request.set("Idempotency-Key", d.key);
  if (!url.user_info.empty()) request.set(http::field::authorization, "Basic " + base64(url.user_info));
  if (hook.secret) {
    // One timestamp is taken for the V2 signature; V1 signs the body alone.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    request.set("X-Velkin-Signature", signature_v1(*hook.secret, d.body));
    request.set("X-Velkin-Signature-V2", signature_v2(*hook.secret, d.body, now));
  }
  request.body() = d.body;
  // Sets Content-Length from the body.
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  if (url.https) {
    // TLS starts on the already connected stream; the name is sent for SNI and checked against the
    // certificate before the handshake completes.
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    if (!SSL_set_tlsext_host_name(secure.native_handle(), url.host.c_str())) throw std::runtime_error("SNI");
    secure.set_verify_callback(asio::ssl::host_name_verification(url.host));
    co_await secure.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await http::async_write(secure, request, asio::use_awaitable);
    co_await http::async_read(secure, buffer, response, asio::use_awaitable);
  } else {
    co_await http::async_write(stream, request, asio::use_awaitable);
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  }
  // Any status comes back as a number; only transport and TLS failures throw.
  co_return response.result_int();
}

}  // namespace velkind
