// The listen address ("127.0.0.1:8765", "[::1]:8765") and the token file.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>

namespace velkind {

[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(const std::string& text);
// ADDR:PORT, an IPv6 address in brackets.
[[nodiscard]] std::string format_listen_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The token: the file's content without surrounding blanks and final line feed; it may not be empty.
[[nodiscard]] std::expected<std::string, std::string> read_token(const std::string& path);

}  // namespace velkind
