// Windows environment, standard folders, UTF-8 paths and the program's
// arguments: text crosses the interface as UTF-8, Win32 is called with UTF-16.
#include "platform/common_windows.h"
#include "platform/platform.h"
#include "platform/startup.h"

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

namespace {

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) out = fs::path(raw);
  CoTaskMemFree(raw);  // owed even when the call fails
  return out;
}

fs::path tempFolder() {
  std::array<wchar_t, MAX_PATH + 2> buf{};
  const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return {};
  fs::path p(std::wstring(buf.data(), n));
  // GetTempPathW ends the folder with a backslash; the other folders do not.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}


}  // namespace

// ---- environment and standard folders ---------------------------------------

std::string env(const std::string& name) {
  const std::wstring wname = widen(name);
  if (wname.empty()) return {};
  std::wstring buf(256, L'\0');
  // The value can grow between the size query and the read; a few rounds
  // settle it.
  for (int round = 0; round < 4; ++round) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating null here
  }
  return {};
}

fs::path standardFolder(const std::string& variable) {
  std::string v = env(variable);
  if (!v.empty()) return fs::path(widen(v));
  // Variable names are case-blind on Windows. An unset one (a trimmed
  // environment) is answered by the shell's own record of the folder.
  if (equalsNoCase(variable, "USERPROFILE")) return knownFolder(FOLDERID_Profile);
  if (equalsNoCase(variable, "LOCALAPPDATA")) return knownFolder(FOLDERID_LocalAppData);
  if (equalsNoCase(variable, "APPDATA")) return knownFolder(FOLDERID_RoamingAppData);
  if (equalsNoCase(variable, "TEMP") || equalsNoCase(variable, "TMP")) return tempFolder();
  return {};
}

fs::path roamingAppData() { return standardFolder("APPDATA"); }

// Windows programs keep their settings under the application-data folders.
fs::path xdgConfigHome() { return {}; }
fs::path homeDir() { return {}; }
fs::path xdgDataHome() { return {}; }

std::vector<StartupFolder> startupFolders() {
  std::vector<StartupFolder> out;
  if (auto a = env("APPDATA"); !a.empty())
    out.push_back({fsPath(a) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup", true, false});
  if (auto d = env("ProgramData"); !d.empty())
    out.push_back({fsPath(d) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp", false, false});
  return out;
}


fs::path fsPath(std::string_view utf8) { return fs::path(nativeText(utf8)); }

fs::path::string_type nativeText(std::string_view utf8) {
  const std::u16string units = pathUtf16FromText(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string utf8(const fs::path& p) {
  const std::wstring& w = p.native();
  return pathTextFromUtf16(std::u16string(w.begin(), w.end()));
}

std::vector<std::string> programArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // No wide command line to be had: the narrow one is all there is.
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace kes::platform
