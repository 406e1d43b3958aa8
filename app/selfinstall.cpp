/*
 * Installs and removes the hooks through which the system starts the program. selfDeps fixes the
 * places for each system; setAutostart copies the running executable to the installed copy through
 * copyFile and points the autostart entry at it, setContextMenu points the menu entries at that
 * copy when it exists, and uninstallSelf turns both off before deleting the data files. On Windows
 * every entry is a reg call through SelfDeps::run with a 10-second limit; elsewhere each is a
 * desktop file whose Exec= line desktopExecArg builds.
 */
#include "app/selfinstall.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/text.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRegTimeout = 10s;

// The text of the current errno; call it right after the failing operation, before anything else
// can change errno.
std::string sysText() { return std::strerror(errno); }

std::string quoted(const fs::path& p) { return "\"" + platform::utf8(p) + "\""; }

// Whether two executable paths name the same file: equal after cleaning
// (without regard to case on Windows, whose file names are case-blind), or
// the same file on disk.
bool sameExe(const fs::path& a, const fs::path& b) {
  // lexically_normal folds "." and ".." parts and repeated separators before comparing; when the
  // strings differ, fs::equivalent with an error_code answers false for a missing file instead of
  // throwing.
  std::string x = platform::utf8(a.lexically_normal()), y = platform::utf8(b.lexically_normal());
  if (platform::kWindows) {
    x = lowerAscii(x);
    y = lowerAscii(y);
  }
  if (x == y) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path installedExe(const fs::path& dataDir) {
  return dataDir / (platform::kWindows ? "ZovuzedoZedivar.exe" : "ZovuzedoZedivar");
}

SelfDeps selfDeps(const fs::path& dataDir, const fs::path& historyFile) {
  SelfDeps d;
  d.dataDir = dataDir;
  d.historyFile = historyFile;
  d.selfExe = [] { return platform::selfExe(); };
  d.registry = platform::kWindows;
  if (!platform::kWindows) {
    // An empty XDG home leaves its entry path empty, which the setters answer with "no home
    // folder" when turning on and skip when turning off.
    if (fs::path cfg = platform::xdgConfigHome(); !cfg.empty())
      d.autostartEntry = cfg / "autostart" / (std::string(kRunValue) + ".desktop");
    if (fs::path data = platform::xdgDataHome(); !data.empty())
      d.menuEntry = data / "applications" / "kestrane-scan.desktop";
  }
  return d;
}

fs::path ctxExe(const SelfDeps& d) {
  const fs::path inst = installedExe(d.dataDir);
  std::error_code ec;
  if (fs::is_regular_file(inst, ec)) return inst;
  return d.selfExe ? d.selfExe() : fs::path{};
}

std::string autostartKey(const SelfDeps& d) {
  // Example: "reg|" + kRunKey + "|ZovuzedoZedivar" with the registry, "startup|" followed by the
  // entry's path otherwise.
  if (d.registry) return std::string("reg|") + kRunKey + "|" + kRunValue;
  return "startup|" + platform::utf8(d.autostartEntry);
}

std::string autostartCommand(const fs::path& exe) { return quoted(exe) + " --background"; }

std::string desktopExecArg(const std::string& arg) {
  // Inside a quoted argument the entry format reserves ", `, $ and \ (each
  // takes a backslash), then the value's own escape doubles every
  // backslash; a percent sign would start a field code.
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  // Example: a\b becomes "a\\b" in the first pass and "a\\\\b" in this one; 50% becomes "50%%".
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string menuDesktopEntry(const fs::path& exe) {
  // "Open with" offers it for any file (the generic type every file also
  // has) and for folders; %f: one path per start, each handed over to the
  // running instance.
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + kMenuText + "\n" +
         "Exec=" + desktopExecArg(platform::utf8(exe)) + " --scan %f\n" +
         "MimeType=application/octet-stream;inode/directory;application/x-executable;"
         "application/x-sharedlib;application/x-shellscript;application/x-msdownload;"
         "application/x-ms-dos-executable;application/vnd.microsoft.portable-executable;"
         "application/x-msi;application/zip;application/x-7z-compressed;application/vnd.rar;"
         "application/java-archive;application/javascript;text/javascript;text/x-python;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::string autostartDesktopEntry(const fs::path& exe) {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=Kestrane Scanner\n" +
         "Exec=" + desktopExecArg(platform::utf8(exe)) + " --background\n" + "Terminal=false\n" +
         "NoDisplay=true\n" + "X-GNOME-Autostart-enabled=true\n";
}

Status setContextMenu(const SelfDeps& d, bool on) {
  if (!d.registry) {
    // Without a home folder there is nothing to remove, so turning off succeeds while turning on
    // fails.
    if (d.menuEntry.empty()) return on ? Status(std::unexpected("no home folder"))
                                       : Status();
    if (!on) {
      removeFile(d.menuEntry);
      return {};
    }
    const fs::path exe = ctxExe(d);
    if (exe.empty()) return std::unexpected(std::string("own executable not found"));
    return platform::writeStateFile(d.menuEntry, menuDesktopEntry(exe));
  }
  if (!on) {
    // Results are ignored, so a key that was never written does not stop the others from being
    // deleted.
    for (const char* key : kMenuKeys) (void)d.run(kRegTimeout, "reg", {"delete", key, "/f"});
    return {};
  }
  const fs::path exe = ctxExe(d);
  if (exe.empty()) return std::unexpected(std::string("own executable not found"));
  // The icon is the executable's icon at index 0; "%1" is the shell's placeholder for the clicked
  // path.
  const std::string icon = quoted(exe) + ",0";
  const std::string command = quoted(exe) + " --scan \"%1\"";
  for (const char* key : kMenuKeys) {
    CmdResult r = d.run(kRegTimeout, "reg", {"add", key, "/ve", "/t", "REG_SZ", "/d", kMenuText, "/f"});
    if (!r.ok()) return std::unexpected(*r.err);
    (void)d.run(kRegTimeout, "reg", {"add", key, "/v", "Icon", "/t", "REG_SZ", "/d", icon, "/f"});
    r = d.run(kRegTimeout, "reg",
              {"add", std::string(key) + "\\command", "/ve", "/t", "REG_SZ", "/d", command, "/f"});
    if (!r.ok()) return std::unexpected(*r.err);
  }
  return {};
}

Status copyFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return std::unexpected("open " + platform::utf8(from) + ": " + sysText());
  // Written to "<to>.tmp" first, so a failed read or write leaves `to` as it was.
  const fs::path tmp = fs::path(to).concat(".tmp");
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("open " + platform::utf8(tmp) + ": " + sysText());
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, ec);
  // Reads in 64 KiB blocks; the last short read sets the fail state but gcount still holds its
  // bytes, so they are written before the loop ends, and bad() alone marks a real read error.
  // close flushes, so a late write error shows only after it.
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    const std::streamsize got = in.gcount();
    if (got > 0 && !out.write(buf, got)) return std::unexpected("write " + platform::utf8(tmp) + ": " + sysText());
  }
  if (in.bad()) return std::unexpected("read " + platform::utf8(from) + ": " + sysText());
  out.close();
  if (!out) return std::unexpected("write " + platform::utf8(tmp) + ": " + sysText());
  removeFile(to);
  fs::rename(tmp, to, ec);
  if (ec) return std::unexpected("rename " + platform::utf8(tmp) + ": " + ec.message());
  return {};
}

Status setAutostart(const SelfDeps& d, bool on) {
  if (!on) {
    if (d.registry) (void)d.run(kRegTimeout, "reg", {"delete", kRunKey, "/v", kRunValue, "/f"});
    else if (!d.autostartEntry.empty()) removeFile(d.autostartEntry);
    return {};
  }
  // Turning on needs the running executable, since the entry always starts the installed copy and
  // that copy is made from it.
  const fs::path self = d.selfExe ? d.selfExe() : fs::path{};
  if (self.empty()) return std::unexpected(std::string("own executable not found"));
  const fs::path inst = installedExe(d.dataDir);
  // When the program already runs from the installed copy, that file is used as it is.
  if (!sameExe(self, inst)) {
    platform::makeOwnerOnlyDirs(d.dataDir);
    if (auto c = copyFile(self, inst); !c) return c;
  }
  if (d.registry) {
    CmdResult r = d.run(kRegTimeout, "reg",
                        {"add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d", autostartCommand(inst), "/f"});
    if (!r.ok()) return std::unexpected(*r.err);
  } else {
    if (d.autostartEntry.empty()) return std::unexpected(std::string("no home folder"));
    if (auto w = platform::writeStateFile(d.autostartEntry, autostartDesktopEntry(inst)); !w) return w;
  }
  // Approval comes only after the entry was written, with the key autostartKey builds.
  if (d.approve) d.approve(autostartKey(d));
  return {};
}

void removeOwnFiles(const SelfDeps& d, bool instanceToo) {
  for (const char* name : kUninstallFiles)
    if (instanceToo || std::string_view(name) != "instance.json") removeFile(d.dataDir / name);
  // The key file only protects the VirusTotal key of settings.json, which
  // is gone: Linux's stand-in for the Windows data-protection API.
  if (!platform::kWindows) removeFile(d.dataDir / "user.key");
  if (!d.historyFile.empty()) removeFile(d.historyFile);
  // The verdict cache is only the program's memory of files it has read.
  removeFile(d.dataDir / "scancache.json");
  // Registry entries are not touched here; on Windows only setAutostart and setContextMenu remove
  // them, as uninstallSelf does first.
  if (!d.registry) {
    if (!d.autostartEntry.empty()) removeFile(d.autostartEntry);
    if (!d.menuEntry.empty()) removeFile(d.menuEntry);
  }
}

void uninstallSelf(const SelfDeps& d) {
  (void)setAutostart(d, false);
  (void)setContextMenu(d, false);
  // Entries go first and files after; both off calls ignore their results, and closeStores, when
  // set, runs before any data file is deleted.
  if (d.closeStores) d.closeStores();
  removeOwnFiles(d, false);
}

}  // namespace kes
