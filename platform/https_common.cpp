#include "platform/https_common.h"

#include <charconv>

namespace kes::platform::detail {

std::expected<HttpsTarget, Error> parseHttpsUrl(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return std::unexpected("address is not https: " + url);
  std::string rest = url.substr(scheme.size());
  HttpsTarget t;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    t.path = rest.substr(slash);
    rest.resize(slash);
  }
  std::string hostPart = rest;
  std::string portPart;
  // A bracketed host may itself hold colons, so the port is sought only after ']': "[::1]:8443"
  // gives host "::1" and port 8443.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::unexpected("bad address: " + url);
    hostPart = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::unexpected("bad address: " + url);
      portPart = rest.substr(close + 2);
      if (portPart.empty()) return std::unexpected("bad address: " + url);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    hostPart = rest.substr(0, colon);
    portPart = rest.substr(colon + 1);
    if (portPart.empty()) return std::unexpected("bad address: " + url);
  }
  if (!portPart.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
    // The whole port text must be a number from 1 to 65535: "0", "70000" and "8a" are refused.
    if (ec != std::errc{} || end != portPart.data() + portPart.size() || port < 1 || port > 65535)
      return std::unexpected("bad address: " + url);
    t.port = port;
  }
  // A host that is empty or holds '@' or whitespace is refused.
  if (hostPart.empty() || hostPart.find_first_of("@ \t\r\n") != std::string::npos)
    return std::unexpected("bad address: " + url);
  t.host = hostPart;
  return t;
}

}  // namespace kes::platform::detail
