// The registry listing `reg query` prints, and the program path each value's
// data names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hygiene/autoruns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& a : kes::parseRegQuery(text, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"))
    if (a.Key.empty() || a.Kind != "reg") __builtin_trap();
  (void)kes::exeFromCmd(text);
  return 0;
}
