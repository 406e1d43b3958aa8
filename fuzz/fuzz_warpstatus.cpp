// The WARP client's status output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/warp.h"

// Hands any bytes to the status parser and discards the result, since only a crash counts here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kes::parseWarpStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
