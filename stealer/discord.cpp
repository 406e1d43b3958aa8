#include "stealer/discord.h"

#include <algorithm>
#include <cstdio>

#include <re2/re2.h>

#include "platform/platform.h"
#include "stealer/places.h"

namespace kes {
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> kClients = {"Discord", "DiscordPTB", "DiscordCanary",
                                                 "DiscordDevelopment"};
// The same clients' folders on Linux, in the same order.
constexpr std::array<const char*, 4> kLinuxClients = {"discord", "discordptb", "discordcanary",
                                                      "discorddevelopment"};
// A backup is read whole into memory; a loader larger than this is not
// repaired (nothing is changed) rather than backed up in part.
constexpr std::uint64_t kMaxBackup = 64ull << 20;

struct Patterns {
  RE2 clean{R"(^\s*module\.exports\s*=\s*require\(\s*['"]\./core\.asar['"]\s*\)\s*;?\s*$)"};
  // The whole call (group 1) and the module it loads (group 2).
  RE2 require{R"((require\(\s*['"]([^'"]+)['"]\s*\)))"};
  RE2 mods{R"((?i)betterdiscord|vencord|openasar|replugged|powercord)"};
  RE2 words{R"((?i)api/webhooks|webhook|getToken|token|password|billing|credit|login|onCompleted|session\.defaultSession)"};
  RE2 syntax{R"((?s)module\.exports\s*=|[;\s])"};
};

// Compiled once, shared read-only by every thread.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return {};
  return std::string(m.data(), m.size());
}

// Adds the loaders under one client folder of one Windows app version or
// Linux version folder's "modules".
void addCores(const fs::path& modules, const std::string& client, bool plainCore,
              std::map<std::string, std::string>& out) {
  std::vector<fs::path> cores;
  if (plainCore) cores.push_back(modules / "discord_desktop_core");
  for (const fs::path& d : subdirsWithPrefix(modules, "discord_desktop_core-"))
    cores.push_back(d / "discord_desktop_core");
  for (const fs::path& core : cores) {
    const fs::path f = core / "index.js";
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(f, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    out.emplace(platform::utf8(f), client);
  }
}

}  // namespace

Json toJson(const DiscordCheck& d) {
  static constexpr auto fields =
      std::tuple{field("client", &DiscordCheck::Client), field("path", &DiscordCheck::Path),
                 field("status", &DiscordCheck::Status),
                 field("detail", &DiscordCheck::Detail, Omit::whenEmpty)};
  return encodeFields(d, fields);
}

std::map<std::string, std::string> discordIndexFiles() {
  std::map<std::string, std::string> out;
  if (windowsLayout()) {
    const fs::path local = platform::standardFolder("LOCALAPPDATA");
    if (local.empty()) return out;
    for (const char* client : kClients)
      for (const fs::path& app : subdirsWithPrefix(local / client, "app-"))
        addCores(app / "modules", client, false, out);
    return out;
  }
  for (const fs::path& config : linuxConfigHomes())
    for (std::size_t i = 0; i < kLinuxClients.size(); ++i)
      for (const fs::path& version : subdirsWithPrefix(config / kLinuxClients[i]))
        addCores(version / "modules", kClients[i], true, out);
  return out;
}

LoaderClass classifyDiscordIndex(std::string_view content) {
  const Patterns& p = patterns();
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  const std::string_view text = trimmed(content);
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), p.clean)) return {"clean", ""};

  // What is left once the core and the known mods are loaded and the
  // loader's own syntax is gone: a pure mod loader leaves nothing.
  std::string rest;
  re2::StringPiece in(text.data(), text.size());
  const char* kept = text.data();
  re2::StringPiece call, module;
  while (RE2::FindAndConsume(&in, p.require, &call, &module)) {
    if (module != "./core.asar" && !RE2::PartialMatch(module, p.mods)) continue;
    rest.append(kept, call.data());
    kept = call.data() + call.size();
  }
  rest.append(kept, text.data() + text.size());
  RE2::GlobalReplace(&rest, p.syntax, "");
  if (rest.empty()) {
    std::string mod = firstMatch(p.mods, text);
    if (!mod.empty()) return {"mod", mod};
  }
  return {"injected", firstMatch(p.words, text)};
}

std::optional<DiscordCheck> checkDiscordFile(const std::string& path, const std::string& client) {
  const fs::path f = platform::fsPath(path);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(f, ec))) return DiscordCheck{client, path, "injected", std::string(kLinkDetail)};
  auto in = platform::InputFile::open(f);
  if (!in) return std::nullopt;
  auto text = in->readAll(kMaxLoader + 1);
  if (!text) return std::nullopt;
  if (text->size() > kMaxLoader) {
    // Far beyond any loader: never clean or a mere mod loader.
    text->resize(kMaxLoader);
    return DiscordCheck{client, path, "injected", firstMatch(patterns().words, *text)};
  }
  LoaderClass c = classifyDiscordIndex(*text);
  return DiscordCheck{client, path, std::move(c.status), std::move(c.detail)};
}

std::vector<DiscordCheck> checkDiscord() {
  std::vector<DiscordCheck> out;
  for (const auto& [path, client] : discordIndexFiles())
    if (auto c = checkDiscordFile(path, client)) out.push_back(std::move(*c));
  std::sort(out.begin(), out.end(), [](const DiscordCheck& a, const DiscordCheck& b) { return a.Path < b.Path; });
  return out;
}

bool discordInjected(const std::vector<DiscordCheck>& checks) {
  return std::any_of(checks.begin(), checks.end(), [](const DiscordCheck& c) { return c.Status == "injected"; });
}

std::string discordBackupName(TimePoint now) {
  const std::tm tm = platform::localTime(Clock::to_time_t(now));
  char buf[64];
  std::snprintf(buf, sizeof buf, "discord-index-%04d%02d%02d-%02d%02d%02d.js.bak", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::expected<void, Error> repairDiscord(const std::string& path, const fs::path& backupDir,
                                               TimePoint now) {
  const auto files = discordIndexFiles();
  if (!files.contains(path)) return std::unexpected(std::string(kNotALoader));
  const fs::path f = platform::fsPath(path);

  // What the backup keeps: the file's bytes, or for a link where it pointed.
  std::string content;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(f, ec))) {
    const fs::path target = fs::read_symlink(f, ec);
    if (ec) return std::unexpected("read " + path + ": " + ec.message());
    content = "symbolic link to " + platform::utf8(target) + "\n";
  } else {
    auto in = platform::InputFile::open(f);
    if (!in) return std::unexpected(in.error().text);
    if (in->size() > kMaxBackup)
      return std::unexpected("backup failed: " + path + " is too large to back up; the file was not changed");
    auto text = in->readAll(kMaxBackup + 1);
    if (!text) return std::unexpected(text.error().text());
    content = std::move(*text);
  }

  // Never over an earlier backup made in the same second.
  const std::string name = discordBackupName(now);
  fs::path backup = backupDir / name;
  for (int n = 2; fs::exists(fs::symlink_status(backup, ec)); ++n) {
    if (n > 1000) return std::unexpected(std::string("backup failed: too many backups; the file was not changed"));
    backup = backupDir / (name.substr(0, name.size() - 7) + "-" + std::to_string(n) + ".js.bak");
  }
  // Written whole and synced before the loader is touched.
  if (auto w = platform::writeStateFile(backup, content); !w)
    return std::unexpected("backup failed: " + w.error().text() + "; the file was not changed");

  // The replacement takes the place of the file (or of a link, never
  // writing through it), so Discord never reads half a loader.
  if (auto w = platform::writeFileAtomic(f, kStandardLoader); !w) return std::unexpected(w.error().text());
  using fs::perms;
  fs::permissions(f, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                  fs::perm_options::replace, ec);
  return {};
}

Event discordAlert(const DiscordCheck& d) {
  Event e;
  e.Kind = "stealer";
  e.Sev = "critical";
  e.He = "גונב חשבונות הוזרק לדיסקורד (" + d.Client + ") — לחץ 'תיקון' ושנה סיסמה מיד";
  e.En = "An account stealer was injected into Discord (" + d.Client +
         ") — click 'Repair' and change your password now";
  e.Path = d.Path;
  e.Ref = "discord|" + d.Path;
  return e;
}

}  // namespace kes
