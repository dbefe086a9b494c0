// The listen address ("127.0.0.1:8765", "[::1]:8765").
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace velkind {

[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(const std::string& text);
// ADDR:PORT, an IPv6 address in brackets.
[[nodiscard]] std::string format_listen_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velkind
