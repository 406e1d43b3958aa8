// POSIX environment and standard folders: a set Windows variable wins,
// an unset one falls back to its XDG counterpart.
#include "platform/platform.h"

#include <cstdlib>

namespace kes::platform {
namespace fs = std::filesystem;

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

fs::path standardFolder(const std::string& variable) {
  std::string v = env(variable);
  if (!v.empty()) return fs::path(v);
  std::string home = env("HOME");
  if (variable == "USERPROFILE") return home.empty() ? fs::path{} : fs::path(home);
  if (variable == "LOCALAPPDATA") {
    std::string x = env("XDG_DATA_HOME");
    if (!x.empty()) return x;
    return home.empty() ? fs::path{} : fs::path(home) / ".local" / "share";
  }
  if (variable == "APPDATA") {
    std::string x = env("XDG_CONFIG_HOME");
    if (!x.empty()) return x;
    return home.empty() ? fs::path{} : fs::path(home) / ".config";
  }
  if (variable == "TEMP" || variable == "TMP") {
    std::string x = env("TMPDIR");
    return x.empty() ? fs::path("/tmp") : fs::path(x);
  }
  return {};
}

fs::path roamingAppData() { return standardFolder("APPDATA"); }

fs::path xdgConfigHome() {
  std::string x = env("XDG_CONFIG_HOME");
  // The XDG rule: a relative value is invalid and is ignored.
  if (!x.empty() && x.front() == '/') return fs::path(x);
  std::string home = env("HOME");
  return home.empty() ? fs::path{} : fs::path(home) / ".config";
}

fs::path homeDir() {
  std::string home = env("HOME");
  return home.empty() ? fs::path{} : fs::path(home);
}


fs::path fsPath(std::string_view utf8) { return fs::path(pathBytesFromText(utf8)); }

std::string utf8(const fs::path& p) { return pathTextFromBytes(p.native()); }

std::vector<std::string> programArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace kes::platform
