// The Windows command-line splitter, its inverse and the program's own
// argument reading. Joining what was split and splitting again must give
// the same arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/instance.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto args = kes::platform::splitWindowsCommandLine(line);
  if (!args.empty()) {
    // The first element is the program name, which has rules of its own.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::vector<std::string> withProgram = {"prog"};
    withProgram.insert(withProgram.end(), rest.begin(), rest.end());
    const auto back = kes::platform::splitWindowsCommandLine(kes::platform::windowsCommandLine(withProgram));
    if (back != withProgram) __builtin_trap();
  }
  (void)kes::parseCommandLine(args, "/work");
  return 0;
}
