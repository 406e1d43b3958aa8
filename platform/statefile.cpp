// The program's own state files: written whole into a folder that is made
// again when it has gone, and a damaged one moved out of the way before
// anything overwrites it.
#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace kes::platform {
namespace fs = std::filesystem;

std::expected<void, Error> writeStateFile(const fs::path& path, std::string_view data) {
  // The folder can be removed while the program runs (a clean-up tool, the
  // user); every write makes it again instead of failing for good.
  if (path.has_parent_path() && !makeOwnerOnlyDirs(path.parent_path()))
    return std::unexpected("mkdir " + path.parent_path().string() + ": cannot create the folder");
  return writeFileAtomic(path, data);
}

std::string setAsideStamp(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::expected<fs::path, Error> setAside(const fs::path& path,
                                              std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::unexpected("no such file: " + path.string());
  const std::string base = path.filename().string() + ".damaged-" + setAsideStamp(now);
  for (int n = 1; n < 1000; ++n) {
    fs::path to = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // Never over an earlier copy set aside in the same second.
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    fs::rename(path, to, ec);
    if (ec) return std::unexpected("rename " + path.string() + ": " + ec.message());
    return to;
  }
  return std::unexpected("rename " + path.string() + ": too many copies set aside");
}

}  // namespace kes::platform
