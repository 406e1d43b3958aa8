// The display names of the program's own block rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (int p : kes::parseBlockedPorts(std::string_view(reinterpret_cast<const char*>(data), size)))
    if (p < 1 || p > 65535) __builtin_trap();
  return 0;
}
