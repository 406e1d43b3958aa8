// XDG autostart .desktop files and systemd unit files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hygiene/autoruns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kes::parseDesktopEntry(text);
  (void)kes::unitExecStart(text);
  return 0;
}
