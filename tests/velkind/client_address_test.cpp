// Who a client is: networks as options give them, the key connections are counted by, and the
// client a chain of trusted proxies names.
#include <gtest/gtest.h>

#include "client_address.hpp"

namespace velkind {
namespace {

namespace ip = boost::asio::ip;

TEST(ClientAddressTest, NetworksAreAddressesWithAnOptionalPrefix) {
  const auto parsed = parse_networks({"10.0.0.0/8", "192.0.2.1", "2001:db8::/32", "::ffff:203.0.113.0/24"});
  ASSERT_TRUE(parsed) << parsed.error();
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {{"10.200.1.1", true},   {"11.0.0.1", false},         {"192.0.2.1", true},
               {"192.0.2.2", false},   {"2001:db8:ff::1", true},    {"2001:db9::1", false},
               {"203.0.113.9", true},  {"::ffff:10.1.2.3", true},   {"::ffff:11.1.2.3", false}};
  for (const auto& c : cases) EXPECT_EQ(trusted(*parsed, ip::make_address(c.address)), c.trusted) << c.address;
  for (const char* wrong : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "proxy.example", "::1/129"}) {
    EXPECT_EQ(parse_networks({"127.0.0.1", wrong}).error(), "'" + std::string(wrong) + "' is not an address, or an address/prefix");
  }
}

TEST(ClientAddressTest, ConnectionsAreCountedByAddressAndIPv6ByItsNetwork) {
  EXPECT_EQ(client_key(ip::make_address("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(client_key(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(client_key(ip::make_address("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(client_key(ip::make_address("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
}

TEST(ClientAddressTest, TheClientIsTheLastForwardedAddressNoProxyOfOursAdded) {
  const auto proxies = *parse_networks({"10.0.0.0/8"});
  const struct {
    const char* peer;
    const char* forwarded_for;
    const char* client;
  } cases[] = {
      {"10.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"10.0.0.1", "203.0.113.1, 198.51.100.7, 10.0.0.2", "198.51.100.7"},  // what a client claims is not taken
      {"10.0.0.1", "198.51.100.7,10.0.0.2", "198.51.100.7"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.3", "10.0.0.3"},  // all ours: the farthest
      {"10.0.0.1", "198.51.100.7, unknown", "10.0.0.1"},  // not an address: nothing before it either
      {"192.0.2.9", "198.51.100.7", "192.0.2.9"},  // not a trusted peer: its own address
      {"::ffff:10.0.0.1", "2001:db8::5", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded_client(ip::make_address(c.peer), c.forwarded_for, proxies).to_string(), c.client)
        << c.peer << " / " << c.forwarded_for;
  }
}

}  // namespace
}  // namespace velkind
