// The kernel's TCP tables, both address families.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text is read once as the IPv4 table and once as IPv6. Every socket from either must
  // have both ports in 0 to 65535.
  for (bool v6 : {false, true}) {
    for (const auto& s : kes::platform::parseKernelTcp(text, v6))
      if (s.LocalPort < 0 || s.LocalPort > 65535 || s.RemotePort < 0 || s.RemotePort > 65535) __builtin_trap();
  }
  return 0;
}
