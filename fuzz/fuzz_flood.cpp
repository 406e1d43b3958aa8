// The flood test over any sequence of samples: each 24 bytes are a
// received count, a sent count and a time in milliseconds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::FloodDetector d;
  int previous = 0;
  for (std::size_t i = 0; i + 24 <= size; i += 24) {
    std::uint64_t recv, sent, ms;
    std::memcpy(&recv, data + i, 8);
    std::memcpy(&sent, data + i + 8, 8);
    std::memcpy(&ms, data + i + 16, 8);
    const bool flood = d.feed(recv, sent, static_cast<double>(ms % (1ULL << 50)) / 1000.0);
    // A re-primed sample answers no flood but keeps the count.
    if (flood && d.streak < 3) __builtin_trap();
    if (d.streak != 0 && d.streak != previous && d.streak != previous + 1) __builtin_trap();
    previous = d.streak;
  }
  return 0;
}
