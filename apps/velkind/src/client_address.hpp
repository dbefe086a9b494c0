// Who a client is: its address, as connections are counted per client (an IPv6 client by its /64,
// the network a host is given), and the proxies trusted to say whose request they forward.
//
//   const auto proxies = parse_networks({"127.0.0.1", "10.0.0.0/8"});
//   forwarded_client(peer, request[X-Forwarded-For], *proxies);   // the client behind a trusted proxy
#pragma once

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkind {

// An address and the number of its leading bits that name the network.
struct Network {
  boost::asio::ip::address address;
  unsigned prefix = 0;
  [[nodiscard]] bool contains(const boost::asio::ip::address& candidate) const;
};

// "ADDR" or "ADDR/PREFIX" each (an IPv4 address mapped into IPv6 counts as IPv4); the first
// that is neither is the error.
[[nodiscard]] std::expected<std::vector<Network>, std::string> parse_networks(const std::vector<std::string>& texts);

[[nodiscard]] bool trusted(const std::vector<Network>& proxies, const boost::asio::ip::address& peer);

// The address connections are counted by: an IPv4 address as it is, an IPv6 one by its /64.
[[nodiscard]] std::string client_key(const boost::asio::ip::address& address);

// The client of a request that `peer` forwarded: of X-Forwarded-For's addresses, the last that
// is not itself a trusted proxy; the peer's own when it is not trusted, or names none.
[[nodiscard]] boost::asio::ip::address forwarded_client(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                                        const std::vector<Network>& proxies);

}  // namespace velkind
