// The signature query's answer, as PowerShell's output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/sigcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses whether the tool also failed.
  const bool failed = size > 0 && (data[0] & 1) != 0;
  kes::PsRunner run = [&](std::chrono::milliseconds, std::string_view) {
    return kes::CmdResult{text, failed ? std::optional<kes::Error>(kes::Error::exited(1)) : std::nullopt};
  };
  (void)kes::authenticode("C:\\x.exe", run);
  (void)kes::signerName(text);
  return 0;
}
