// The kernel's mount table and the desktop's user-dirs.dirs file: the two
// outside texts that say where removable drives and the desktop are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& m : kes::platform::parseProcMounts(text))
    if (m.device.empty() || m.dir.empty()) __builtin_trap();
  if (auto d = kes::platform::userDirsDesktop(text, "/home/u"); d && !d->is_absolute()) __builtin_trap();
  return 0;
}
