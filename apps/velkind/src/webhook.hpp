// One POST of a notification to a webhook, over HTTP or HTTPS (the certificate checked against
// the system's store and the receiver's CA file, the host name verified).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <string>

#include "outbox.hpp"
#include "receivers.hpp"

namespace velkind {

struct Url {
  bool https = false;
  std::string host, port, target;
  std::string host_header;  // the host, with the port when it is not the scheme's default
  std::string user_info;    // "user:password", sent as Basic authorization; empty for none
};

// An http:// or https:// URL (Boost.URL); std::nullopt for anything else.
[[nodiscard]] std::optional<Url> parse_url(const std::string& text);

// The answer's status; throws for a connection error, a TLS failure or a timeout.
[[nodiscard]] boost::asio::awaitable<unsigned> post(const Url& url, const ReceiverSpec& config, const Webhook& hook,
                                                    const Delivery& delivery, boost::asio::ssl::context* tls);

}  // namespace velkind
