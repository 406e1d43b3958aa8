// Defender's command-line scanner output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hygiene/defender.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The low bit of the first byte decides whether the scan is presented as having exited with code
  // 2, so both paths run.
  const bool failed = size > 0 && (data[0] & 1) != 0;
  kes::CmdResult r{text, failed ? std::optional<kes::Error>(kes::Error::exited(2)) : std::nullopt};
  (void)kes::parseDefenderScan(r);
  return 0;
}
