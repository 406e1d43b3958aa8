// What the network actions take from outside: the request body, the
// addresses to block (each accepted one must be address text alone) and the
// hosts text to repair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "netshield/actions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = kes::parseJson(text)) {
    auto req = kes::netActionRequest(*j);
    for (const auto& a : kes::publicAddresses(req.IPs))
      for (char c : a)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
          std::abort();
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    lines.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  (void)kes::publicAddresses(lines);
  (void)kes::repairHostsText(text, {1, 2, 3}, "\r\n");
  return 0;
}
