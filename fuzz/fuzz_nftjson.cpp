// The nftables ruleset's JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto profiles = kes::parseNftRuleset(std::string_view(reinterpret_cast<const char*>(data), size));
  // A document that was read always names at least one profile.
  if (profiles && profiles->empty()) __builtin_trap();
  return 0;
}
