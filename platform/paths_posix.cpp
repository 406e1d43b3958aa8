// POSIX environment and standard folders: a set Windows variable wins,
// an unset one falls back to its XDG counterpart.
#include "platform/platform.h"
#include "platform/startup.h"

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

fs::path xdgDataHome() {
  std::string x = env("XDG_DATA_HOME");
  // As for the config home, a relative value is ignored.
  if (!x.empty() && x.front() == '/') return fs::path(x);
  std::string home = env("HOME");
  return home.empty() ? fs::path{} : fs::path(home) / ".local" / "share";
}

std::vector<StartupFolder> startupFolders() {
  std::vector<StartupFolder> out;
  if (auto a = env("APPDATA"); !a.empty())
    out.push_back({fs::path(a) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup", true, false});
  else if (fs::path cfg = xdgConfigHome(); !cfg.empty())
    out.push_back({cfg / "autostart", true, true});
  if (auto d = env("ProgramData"); !d.empty()) {
    out.push_back({fs::path(d) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp", false, false});
  } else {
    // The first of the system's config folders is the one that ranks
    // highest; an entry list that names none means the standard one.
    std::string dirs = env("XDG_CONFIG_DIRS");
    std::string first = dirs.substr(0, dirs.find(':'));
    out.push_back({fs::path(first.empty() ? "/etc/xdg" : first) / "autostart", false, true});
  }
  return out;
}


fs::path fsPath(std::string_view utf8) { return fs::path(pathBytesFromText(utf8)); }

fs::path::string_type nativeText(std::string_view utf8) { return pathBytesFromText(utf8); }

std::string utf8(const fs::path& p) { return pathTextFromBytes(p.native()); }

std::vector<std::string> programArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

}  // namespace kes::platform
