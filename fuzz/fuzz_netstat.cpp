// The statistics table of "netstat -e".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto c = kes::parseNetstatE(std::string_view(reinterpret_cast<const char*>(data), size));
  // A failed parse must leave both the received and sent counts at zero rather than partial
  // values.
  if (!c.OK && (c.Recv != 0 || c.Sent != 0)) __builtin_trap();
  return 0;
}
