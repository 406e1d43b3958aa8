// The DNS client's JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& d : kes::parseDNSJSON(std::string_view(reinterpret_cast<const char*>(data), size))) {
    // Every parsed entry must list at least one server. An empty Servers list stops the run as a
    // crash.
    if (d.Servers.empty()) __builtin_trap();
    (void)kes::toJson(d);
  }
  return 0;
}
