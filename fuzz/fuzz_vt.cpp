// VirusTotal's file report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/vt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto o = kes::parseVT(std::string_view(reinterpret_cast<const char*>(data), size));
  // Only a report that parses is applied, onto a fresh empty FileResult, so applyVT sees parsed
  // reports alone.
  if (o) {
    kes::FileResult r;
    kes::applyVT(r, *o);
  }
  return 0;
}
