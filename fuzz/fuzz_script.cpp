// The script rules over any content (UTF-16 with a byte-order mark included).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::FileResult r;
  kes::analyzeScriptContent(r, std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& f : r.Findings) {
    // A finding's line text is cut to 140 bytes plus the ellipsis.
    if (f.Text.size() > 143) __builtin_trap();
  }
  return 0;
}
