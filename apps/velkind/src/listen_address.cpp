/*
 * Converts between "ADDR:PORT" text and a TCP endpoint, in both directions. Parsing splits at the
 * last colon and takes brackets off an IPv6 host. The port must be an exact decimal number, and
 * Boost.Asio reads the address. Formatting puts IPv6 addresses back in brackets, so its output
 * parses again.
 */
#include "listen_address.hpp"

#include <charconv>

namespace velkind {

using boost::asio::ip::tcp;

std::expected<tcp::endpoint, std::string> parse_listen_address(const std::string& text) {
  const std::string invalid = "invalid listen address '" + text + "': expected ADDR:PORT, an IPv6 address in brackets";
  // The last colon is used because an IPv6 host holds colons of its own: "[::1]:8765" splits into
  // "[::1]" and "8765".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(invalid);
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected(invalid);
  }
  unsigned port = 0;
  const char* last = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), last, port);
  // An empty port, trailing text such as "80x" (ptr stops short of last), overflow, or a value
  // such as 65536 is refused.
  if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != last || port > 65535) {
    return std::unexpected(invalid);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(invalid);
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string format_listen_address(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

}  // namespace velkind
