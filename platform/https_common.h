// The parts of an https:// address, shared by both HTTPS clients.
#pragma once

#include <expected>
#include <string>

#include "platform/error.h"

namespace kes::platform::detail {

struct HttpsTarget {
  std::string host;
  int port = 443;
  std::string path = "/";
};

// Splits "https://host[:port][/path]"; an IPv6 literal is written in
// brackets. The error text names what is wrong.
std::expected<HttpsTarget, Error> parseHttpsUrl(const std::string& url);

}  // namespace kes::platform::detail
