// The kernel's interface counters and the resolver's configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kes::platform::parseKernelNetDev(text);
  // One input feeds both parsers. The counters are only parsed, while each resolver entry read
  // from the text must be non-empty.
  for (const auto& s : kes::platform::parseResolvConf(text))
    if (s.empty()) __builtin_trap();
  return 0;
}
