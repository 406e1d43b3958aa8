// The parts of InputFile that are the same on every system.
#include "platform/platform.h"

#include <algorithm>
#include <span>

namespace kes::platform {

std::expected<std::string, Error> InputFile::readAll(std::uint64_t limit) {
  std::string out;
  std::uint8_t buf[65536];
  while (out.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    auto n = read(std::span(buf, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace kes::platform
