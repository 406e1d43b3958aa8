// The hosts file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& h : kes::checkHosts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    // Each reported entry needs a line number of 1 or more, a domain that isProtectedDomain
    // accepts, and no trailing dot.
    if (h.Line < 1 || !kes::isProtectedDomain(h.Domain) || h.Domain.ends_with('.')) __builtin_trap();
  }
  return 0;
}
