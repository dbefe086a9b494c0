/*
 * Decides whose request a connection carries: addresses are parsed into networks, IPv4 mapped into
 * IPv6 is treated as plain IPv4 throughout, a peer in a trusted network may name its client in
 * X-Forwarded-For, and client_key turns the resulting address into the key connections are counted
 * by.
 */
#include "client_address.hpp"

#include <algorithm>
#include <charconv>

namespace velkind {

namespace ip = boost::asio::ip;

namespace {

// An IPv4 address mapped into IPv6 as the IPv4 address it is.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool Network::contains(const ip::address& candidate) const {
  const ip::address c = unmapped(candidate);
  // After unmapping, an IPv4 network never contains an IPv6 address, nor the other way round.
  if (c.is_v4() != address.is_v4()) return false;
  const auto compare = [&](const auto& a, const auto& b) {
    for (unsigned bit = 0; bit < prefix; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
  };
  return c.is_v4() ? compare(address.to_v4().to_bytes(), c.to_v4().to_bytes())
                   : compare(address.to_v6().to_bytes(), c.to_v6().to_bytes());
}

std::expected<std::vector<Network>, std::string> parse_networks(const std::vector<std::string>& texts) {
  std::vector<Network> out;
  for (const std::string& text : texts) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const ip::address address = unmapped(ip::make_address(text.substr(0, slash), ec));
    const unsigned most = address.is_v4() ? 32 : 128;
    // With no slash the whole address is the network, a single host.
    unsigned prefix = most;
    if (!ec && slash != std::string::npos) {
      const std::string_view digits(text.data() + slash + 1, text.size() - slash - 1);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // The prefix must be only decimal digits, with nothing after them and no larger than the
      // family's bit length.
      if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || prefix > most) {
        ec = boost::asio::error::invalid_argument;
      }
    }
    if (ec) return std::unexpected("'" + text + "' is not an address, or an address/prefix");
    out.push_back(Network{address, prefix});
  }
  return out;
}

bool trusted(const std::vector<Network>& proxies, const ip::address& peer) {
  return std::any_of(proxies.begin(), proxies.end(), [&](const Network& n) { return n.contains(peer); });
}

std::string client_key(const ip::address& address) {
  const ip::address a = unmapped(address);
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  // The last 64 bits are zeroed, so 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64" and every
  // address of that /64 shares one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::make_address_v6(bytes).to_string() + "/64";
}

ip::address forwarded_client(const ip::address& peer, std::string_view forwarded_for, const std::vector<Network>& proxies) {
  // An untrusted peer's header is ignored entirely: the connection's own address is the client.
  if (!trusted(proxies, peer)) return unmapped(peer);
  // Each proxy appends the address it got the request from: from the right, the first that is
  // not one of ours is the client.
  ip::address client = unmapped(peer);
  while (!forwarded_for.empty()) {
    const auto comma = forwarded_for.rfind(',');
    const std::string_view last = trimmed(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    boost::system::error_code ec;
    const ip::address named = ip::make_address(std::string(last), ec);
    if (ec) break;  // not an address: what came before it cannot be trusted either
    client = unmapped(named);
    if (!trusted(proxies, client)) break;
  }
  return client;
}

}  // namespace velkind
