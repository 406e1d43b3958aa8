// Readers of the kernel's and the desktop's own text files that tell the
// program where removable drives and the desktop folder are. Pure or
// reading only the folders they are given, so tests use fixture trees.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

// The kernel writes space, tab, newline and backslash in /proc/mounts
// fields as a backslash and three octal digits.
std::string unescapeMountField(std::string_view f) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && f.size() - i >= 4 &&
        oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
      const int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
      if (v > 0 && v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

std::string_view nextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t b = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(b, at - b);
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The removable flag of a disk folder under /sys/block: "1" is removable.
bool removableFlag(const fs::path& diskDir) {
  auto text = readFile(diskDir / "removable");
  return text && !text->empty() && (*text)[0] == '1';
}

}  // namespace

std::vector<MountEntry> parseProcMounts(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    std::size_t at = 0;
    const std::string_view dev = nextField(line, at);
    const std::string_view dir = nextField(line, at);
    if (dev.empty() || dir.empty()) continue;
    out.push_back({unescapeMountField(dev), unescapeMountField(dir)});
  }
  return out;
}

std::vector<std::string> removableMounts(const std::vector<MountEntry>& mounts, const fs::path& sysBlock) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    // Only block devices: pseudo file systems name no /dev entry.
    if (!m.device.starts_with("/dev/")) continue;
    std::string name = m.device.substr(5);
    // A link such as /dev/disk/by-label/STICK names the device it points to.
    std::error_code ec;
    const fs::path real = fs::canonical(m.device, ec);
    if (!ec && real.parent_path() == "/dev") name = real.filename().string();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    bool removable = false;
    if (isDir(sysBlock / name)) {
      removable = removableFlag(sysBlock / name);
    } else {
      // A partition: a folder of its name inside its disk's folder.
      std::error_code le;
      for (fs::directory_iterator it(sysBlock, le); !le && it != fs::directory_iterator(); it.increment(le)) {
        if (isDir(it->path() / name)) {
          removable = removableFlag(it->path());
          break;
        }
      }
    }
    if (!removable) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == m.dir;
    if (!seen) out.push_back(m.dir);
  }
  return out;
}

std::optional<fs::path> userDirsDesktop(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    static constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // The value is one double-quoted shell word; a backslash keeps the
    // character after it.
    if (line.empty() || line.front() != '"') continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    fs::path p;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      p = rest.empty() ? home : home / rest;
    } else if (value.starts_with("/")) {
      p = value;
    } else {
      continue;  // only $HOME/... and absolute paths are meaningful
    }
    found = p;
  }
  return found;
}

}  // namespace kes::platform

namespace kes::platform {

fs::path desktopDir() {
  // The Windows rule wherever the Windows variable speaks (always on
  // Windows, where an unset variable is answered by the shell's record).
  const bool windowsRule = kWindows || !env("USERPROFILE").empty();
  if (windowsRule) {
    const fs::path profile = standardFolder("USERPROFILE");
    if (profile.empty()) return ".";
    for (const fs::path& d : {profile / "Desktop", profile / "OneDrive" / "Desktop"})
      if (isDir(d)) return d;
    return profile;
  }
  const fs::path home = homeDir();
  if (home.empty()) return ".";
  if (const fs::path cfg = xdgConfigHome(); !cfg.empty()) {
    if (auto text = readFile(cfg / "user-dirs.dirs")) {
      if (auto d = userDirsDesktop(*text, home); d && isDir(*d)) return *d;
    }
  }
  if (isDir(home / "Desktop")) return home / "Desktop";
  return home;
}

}  // namespace kes::platform
