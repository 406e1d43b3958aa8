/*
 * Collects the programs set to start on their own into Autorun records, each keyed by kind and
 * location: registry Run values from `reg query`, scheduled tasks from the schtasks CSV, files in
 * startup folders (the Exec line of XDG .desktop files), and systemd user unit links.
 * snapshotAutoruns gathers all sources and sorts them by key. AutorunStore checks each snapshot
 * against a baseline of known keys kept in autoruns.json, marks unknown entries New, and hands
 * each new key back only once. autorunPass scans the targets of those new entries, stores a risk
 * verdict and raises an event. disableAR removes an entry the way its kind requires and then
 * refreshes the store.
 */
#include "hygiene/autoruns.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/cmd.h"
#include "core/csv.h"
#include "core/text.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Letters and underscore are allowed anywhere, digits only after the first character, so "$1x" is
// left as text.
bool nameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// %NAME% into ${NAME}, then every $NAME and ${NAME} from the environment.
std::string expandVars(std::string_view in) {
  // First pass: %NAME% (letters and underscore only, not empty) becomes ${NAME}. An empty or
  // unclosed pair such as "%%" or "100%" is copied unchanged.
  std::string s;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == '%') {
      std::size_t j = i + 1;
      while (j < in.size() && ((in[j] >= 'A' && in[j] <= 'Z') || (in[j] >= 'a' && in[j] <= 'z') || in[j] == '_')) ++j;
      if (j > i + 1 && j < in.size() && in[j] == '%') {
        s += "${";
        s.append(in.substr(i + 1, j - i - 1));
        s += '}';
        i = j + 1;
        continue;
      }
    }
    s += in[i++];
  }
  // Second pass: ${NAME} takes the name up to the next closing brace, and without one the dollar
  // stays literal, as does a trailing "$". Values go to out and are not scanned again. Example:
  // "%APPDATA%\x.exe" becomes "${APPDATA}\x.exe", then the APPDATA value followed by "\x.exe".
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '$' && i + 1 < s.size()) {
      if (s[i + 1] == '{') {
        const std::size_t close = s.find('}', i + 2);
        if (close != std::string::npos) {
          out += platform::env(s.substr(i + 2, close - i - 2));
          i = close + 1;
          continue;
        }
      } else if (nameChar(s[i + 1], true)) {
        std::size_t j = i + 1;
        while (j < s.size() && nameChar(s[j], false)) ++j;
        out += platform::env(s.substr(i + 1, j - i - 1));
        i = j;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// The prefix is 8 characters, which disableAR strips with substr(8) to get the path back.
std::string fileKey(const fs::path& p) { return "startup|" + platform::utf8(p); }

// The first word of a command line, double or single quotes taken off.
std::string firstWord(std::string_view cmd, std::size_t& end) {
  std::size_t i = 0;
  while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
  std::string w;
  char quote = 0;
  for (; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (quote) {
      // Inside double quotes a backslash escapes the next character. Inside single quotes it is
      // kept as is, and an unclosed quote runs to the end.
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < cmd.size()) w += cmd[++i];
      else w += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      break;
    } else if (c == '\\' && i + 1 < cmd.size()) {
      w += cmd[++i];
    } else {
      w += c;
    }
  }
  // end is where scanning stopped (at the separating blank or the end), so callers can
  // remove_prefix(end) and read the next word.
  end = i;
  return w;
}

}  // namespace

// target and risk are written only when set, while new and user are always present as booleans.
Json autorunJson(const Autorun& a) {
  Json j = {{"key", a.Key}, {"kind", a.Kind}, {"loc", a.Loc}, {"name", a.Name}, {"cmd", a.Cmd}};
  if (!a.Target.empty()) j["target"] = a.Target;
  j["new"] = a.New;
  if (!a.Risk.empty()) j["risk"] = a.Risk;
  j["user"] = a.User;
  return j;
}

std::vector<Autorun> parseRegQuery(std::string_view out, const std::string& keyPath) {
  // A value line is indented by two or more spaces, and its fields are split by runs of two or
  // more spaces, so a name with single spaces stays whole. The data part may be empty.
  static const RE2 kValue("^\\s{2,}(.+?)\\s{2,}(REG_\\w+)\\s{2,}(.*)$");
  std::string text;
  // Carriage returns are stripped so CRLF output splits cleanly on newline.
  for (char c : out)
    if (c != '\r') text += c;
  std::vector<Autorun> items;
  std::size_t start = 0;
  // The <= lets a last line with no trailing newline be read. Lines that don't match, such as the
  // key header and blank lines, are skipped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + start, nl - start);
    start = nl + 1;
    std::string name, type, data;
    if (!RE2::FullMatch(line, kValue, &name, &type, &data)) continue;
    // The unnamed default value is skipped under either of the two display names checked.
    if (name == "(Default)" || name == "(ברירת מחדל)") continue;
    Autorun a;
    // Kind, registry path and value name are joined with '|', e.g. "reg|HKCU\...\Run|Name". User
    // is true only for HKCU paths.
    a.Key = "reg|" + keyPath + "|" + name;
    a.Kind = "reg";
    a.Loc = keyPath;
    a.Name = name;
    a.Cmd = data;
    a.Target = exeFromCmd(data);
    a.User = keyPath.starts_with("HKCU");
    items.push_back(std::move(a));
  }
  return items;
}

std::vector<Autorun> parseSchtasksCSV(std::string_view out) {
  // A leading UTF-8 byte-order mark is dropped so the first field reads cleanly.
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  auto records = csv::read(out, csv::Rows::AnyLength, csv::Quotes::Lenient);
  if (!records) return {};
  std::vector<Autorun> items;
  std::set<std::string> taken;
  for (const auto& rec : *records) {
    // Index 1 holds the task name and index 8 the command, so rows with nine or fewer fields are
    // skipped.
    if (rec.size() <= 8) continue;
    const std::string name(trimSpace(rec[1]));
    const std::string cmd(trimSpace(rec[8]));
    if (name.empty() || name == "TaskName" || name.starts_with("\\Microsoft\\") || taken.contains(name))
      continue;
    const std::string lc = lowerAscii(cmd);
    // Commands that are a COM handler or the header's column title are compared in lowercase and
    // left out, as are empty ones.
    if (cmd.empty() || lc == "com handler" || lc == "task to run") continue;
    taken.insert(name);
    Autorun a;
    a.Key = "task|" + name;
    a.Kind = "task";
    a.Loc = "Task Scheduler";
    a.Name = name;
    a.Cmd = cmd;
    a.Target = exeFromCmd(cmd);
    items.push_back(std::move(a));
  }
  return items;
}

std::string exeFromCmd(std::string_view cmd) {
  // Case-insensitive. On Windows only a drive-letter path matches, and elsewhere a path starting
  // at / is allowed too. The lazy match stops at the first listed extension and skips an optional
  // opening quote, so "C:\a\b.exe -x" gives "C:\a\b.exe".
  static const RE2 kWin("(?i)^\\s*\"?([a-z]:\\\\[^\"]*?\\.(?:exe|bat|cmd|vbs|js|ps1|scr|com|lnk))\"?");
  static const RE2 kRoot("(?i)^\\s*\"?((?:[a-z]:\\\\|/)[^\"]*?\\.(?:exe|bat|cmd|vbs|js|ps1|scr|com|lnk))\"?");
  // Variables are expanded first so %VAR% and $VAR forms reach the pattern as real paths. No match
  // gives an empty string.
  const std::string line = expandVars(cmd);
  std::string path;
  if (RE2::PartialMatch(line, platform::kWindows ? kWin : kRoot, &path)) return path;
  return {};
}

DesktopEntry parseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  bool inEntry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trimSpace(text.substr(start, nl - start));
    start = nl + 1;
    // A section header switches reading on only for [Desktop Entry]. Keys in any other section are
    // ignored.
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    // Hidden counts only when exactly "true". A later Hidden or Exec line replaces an earlier one.
    if (key == "Hidden") e.hidden = value == "true";
    if (key != "Exec") continue;
    e.exec.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A field code such as %f or %U is dropped with its letter, and %% becomes one %. A lone %
      // at the very end is kept.
      if (value[i] == '%' && i + 1 < value.size()) {
        if (value[i + 1] == '%') e.exec += '%';  // a literal percent sign
        ++i;
        continue;
      }
      e.exec += value[i];
    }
    // Removing a field code can leave a doubled or trailing space.
    std::string tidy;
    // Example: "app %U --x" becomes "app  --x" after codes are removed, then "app --x" here.
    for (char c : e.exec)
      if (!(c == ' ' && (tidy.empty() || tidy.back() == ' '))) tidy += c;
    while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
    e.exec = tidy;
  }
  return e;
}

std::string programOf(std::string_view cmd) {
  std::size_t end = 0;
  std::string w = firstWord(cmd, end);
  // "env A=1 B=2 prog": the program is the first word that sets nothing.
  if (w == "env" || w == "/usr/bin/env") {
    for (;;) {
      cmd.remove_prefix(end);
      w = firstWord(cmd, end);
      // The loop ends on an empty word, a word without '=', or one starting with '-'. w then holds
      // that word.
      if (w.empty() || w.find('=') == std::string::npos || w.starts_with('-')) break;
    }
  }
  // An empty command has no program.
  if (w.empty()) return {};
  std::error_code ec;
  // A word with a slash counts as a path and is returned only if it names a regular file.
  // Otherwise each non-empty PATH directory is tried in order, and the first regular file found is
  // returned.
  if (w.find('/') != std::string::npos) return fs::is_regular_file(platform::fsPath(w), ec) ? w : std::string();
  const std::string path = platform::env("PATH");
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(from, colon - from);
    from = colon + 1;
    if (dir.empty()) continue;
    const fs::path p = platform::fsPath(dir) / w;
    if (fs::is_regular_file(p, ec)) return platform::utf8(p);
  }
  return {};
}

std::string unitExecStart(std::string_view unitText) {
  std::size_t start = 0;
  while (start < unitText.size()) {
    std::size_t nl = unitText.find('\n', start);
    if (nl == std::string_view::npos) nl = unitText.size();
    std::string_view line = trimSpace(unitText.substr(start, nl - start));
    start = nl + 1;
    // Only the first ExecStart= line counts. After the 10-character key, the prefix characters
    // -@:+! are stripped, so "ExecStart=-/usr/bin/foo --x" gives "/usr/bin/foo --x".
    if (!line.starts_with("ExecStart=")) continue;
    line.remove_prefix(10);
    while (!line.empty() && std::string_view("-@:+!").find(line.front()) != std::string_view::npos)
      line.remove_prefix(1);
    return std::string(trimSpace(line));
  }
  return {};
}

std::vector<Autorun> startupEntries(const platform::StartupFolder& folder) {
  std::vector<Autorun> items;
  std::error_code ec;
  fs::directory_iterator it(folder.path, ec);
  // An unreadable folder gives no entries. An iteration error ends the listing with what was
  // gathered so far.
  if (ec) return items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fe;
    if (it->is_directory(fe)) continue;
    const fs::path p = it->path();
    const std::string name = platform::utf8(p.filename());
    // desktop.ini is skipped in any letter case.
    if (lowerAscii(name) == "desktop.ini") continue;
    Autorun a;
    a.Key = fileKey(p);
    a.Kind = "startup";
    a.Loc = platform::utf8(folder.path);
    a.Name = name;
    a.User = folder.user;
    // In an XDG folder only .desktop files count, and an unreadable or hidden one is skipped. Cmd
    // is its cleaned Exec line and Target the program found for it. Elsewhere the file itself is
    // both command and target.
    if (folder.xdg) {
      if (!name.ends_with(".desktop")) continue;
      auto text = platform::readFile(p);
      if (!text) continue;
      const DesktopEntry d = parseDesktopEntry(*text);
      if (d.hidden) continue;  // a hidden entry is switched off
      a.Cmd = d.exec;
      a.Target = programOf(d.exec);
    } else {
      a.Cmd = platform::utf8(p);
      a.Target = a.Cmd;
    }
    items.push_back(std::move(a));
  }
  return items;
}

std::vector<Autorun> userUnitEntries(const fs::path& configHome) {
  std::vector<Autorun> items;
  if (configHome.empty()) return items;
  // Units enabled for the user show up as symlinks inside *.wants folders under systemd/user. Only
  // those links are listed.
  const fs::path root = configHome / "systemd" / "user";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string dirName = platform::utf8(it->path().filename());
    std::error_code de;
    if (!dirName.ends_with(".wants") || !it->is_directory(de)) continue;
    std::error_code le;
    for (fs::directory_iterator link(it->path(), le); !le && link != fs::directory_iterator();
         link.increment(le)) {
      std::error_code se;
      if (!link->is_symlink(se)) continue;
      const fs::path p = link->path();
      Autorun a;
      // disableAR recognises these by the part after "task|" starting with '/', and removes the
      // link.
      a.Key = "task|" + platform::utf8(p);
      a.Kind = "task";
      a.Loc = platform::utf8(it->path());
      a.Name = platform::utf8(p.filename());
      a.User = true;
      if (auto text = platform::readFile(p)) {  // through the link: the unit file
        a.Cmd = unitExecStart(*text);
        a.Target = programOf(a.Cmd);
      }
      // An entry is kept even when its unit can't be read, with Cmd and Target left empty.
      items.push_back(std::move(a));
    }
  }
  return items;
}

std::vector<Autorun> snapshotAutoruns() {
  std::vector<Autorun> all;
  // Each Run key is queried with an 8-second limit.
  for (const char* key : kRunKeys) {
    // The output is read whether or not reg failed (a missing key fails).
    const CmdResult r = runCmd(8s, "reg", {"query", key});
    for (auto& a : parseRegQuery(r.out, key)) all.push_back(std::move(a));
  }
  {
    const CmdResult r = runCmd(25s, "schtasks", {"/query", "/fo", "CSV", "/v", "/nh"});
    for (auto& a : parseSchtasksCSV(r.out)) all.push_back(std::move(a));
  }
  for (const auto& f : platform::startupFolders())
    for (auto& a : startupEntries(f)) all.push_back(std::move(a));
  if (!platform::kWindows)
    for (auto& a : userUnitEntries(platform::xdgConfigHome())) all.push_back(std::move(a));
  // Sorting by key gives a fixed order, and stable_sort keeps collection order among equal keys.
  std::stable_sort(all.begin(), all.end(), [](const Autorun& a, const Autorun& b) { return a.Key < b.Key; });
  return all;
}

// Both files live in the data folder: the baseline of known keys and the log of removed entries.
AutorunStore::AutorunStore(fs::path dataDir)
    : baseline_(dataDir / "autoruns.json"), log_(dataDir / "removed-autoruns.log") {}

// A missing file gives nullopt, which update treats as a first run. Text that isn't a JSON array
// gives an empty set, and any non-string element empties the whole set, so every present entry
// then counts as new.
std::optional<std::set<std::string>> AutorunStore::readBaseline() const {
  auto text = platform::readFile(baseline_);
  if (!text) return std::nullopt;
  std::set<std::string> keys;
  auto j = parseJson(*text);
  if (!j || !j->is_array()) return keys;
  for (const auto& k : *j) {
    if (!k.is_string()) return std::set<std::string>{};
    keys.insert(k.get<std::string>());
  }
  return keys;
}

void AutorunStore::writeBaseline(const std::set<std::string>& keys) const {
  Json arr = Json::array();
  for (const auto& k : keys) arr.push_back(k);  // a set is already sorted
  (void)platform::writeStateFile(baseline_, dumpJson(arr));
}

std::vector<Autorun> AutorunStore::update(std::vector<Autorun> snap) {
  std::lock_guard lock(mu_);
  std::set<std::string> baseline;
  if (auto b = readBaseline()) {
    baseline = std::move(*b);
  } else {
    // First run: everything present now counts as known.
    for (const auto& a : snap) baseline.insert(a.Key);
    writeBaseline(baseline);
  }
  std::vector<Autorun> fresh;
  for (auto& a : snap) {
    // Risk from an earlier pass is carried over by key, since a fresh snapshot has none.
    for (const auto& old : items_)
      if (old.Key == a.Key) {
        a.Risk = old.Risk;
        break;
      }
    // Entries in the baseline stay not new. Others are marked New on every update, but reported_
    // lets each key into fresh only the first time, so it is handed back once per store lifetime.
    if (baseline.contains(a.Key)) continue;
    a.New = true;
    if (reported_.insert(a.Key).second) fresh.push_back(a);
  }
  // The snapshot replaces items_ entirely, so removed entries drop out of the list.
  items_ = std::move(snap);
  return fresh;
}

std::vector<Autorun> AutorunStore::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

// Sets the risk on every entry with that key. An unknown key changes nothing.
void AutorunStore::setRisk(const std::string& key, const std::string& risk) {
  std::lock_guard lock(mu_);
  for (auto& a : items_)
    if (a.Key == key) a.Risk = risk;
}

std::optional<Autorun> AutorunStore::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const auto& a : items_)
    if (a.Key == key) return a;
  return std::nullopt;
}

// Adds the key to the stored baseline, starting from an empty set if the file is missing, and
// clears New in memory so later updates don't mark it again.
void AutorunStore::approve(const std::string& key) {
  std::lock_guard lock(mu_);
  std::set<std::string> baseline = readBaseline().value_or(std::set<std::string>{});
  baseline.insert(key);
  writeBaseline(baseline);
  for (auto& a : items_)
    if (a.Key == key) a.New = false;
}

// Appends one JSON line per removal by rewriting the whole log under the lock, so two removals
// through this store can't lose each other's line.
void AutorunStore::logRemoved(const Autorun& a) {
  std::lock_guard lock(mu_);
  std::string text = platform::readFile(log_).value_or(std::string{});
  text += dumpJson(autorunJson(a)) + "\n";
  (void)platform::writeStateFile(log_, text);
}

std::vector<Autorun> refreshAutoruns(AutorunStore& store) { return store.update(snapshotAutoruns()); }

// Arguments for running reg directly on a key the user can change.
std::vector<std::string> regDeleteArgs(const Autorun& a) { return {"delete", a.Loc, "/v", a.Name, "/f"}; }

// The same deletion as a script line with path and name quoted by psQuote, for the elevated route.
std::string regDeleteScript(const Autorun& a) {
  return "reg delete " + psQuote(a.Loc) + " /v " + psQuote(a.Name) + " /f";
}

std::string taskDisableScript(const Autorun& a) {
  return "schtasks /Change /TN " + psQuote(a.Name) + " /Disable";
}

namespace {

// A unit link is disabled by removing the link alone: the unit file it
// points to stays, so enabling it again brings it back.
Status removeUnitLink(const std::string& link) {
  // symlink_status looks at the link itself, not its target, so a regular unit file at that path
  // is refused.
  const fs::path p = platform::fsPath(link);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return std::unexpected(Error("not a unit link"));
  // remove returns false when nothing was there. The error code's message is used when it is set.
  if (!fs::remove(p, ec)) return std::unexpected(Error(ec ? ec.message() : std::string("not found")));
  return {};
}

}  // namespace

Status disableAR(AutorunStore& store, const std::string& key, const QuarantineFile& quarantine) {
  auto found = store.find(key);
  if (!found) return std::unexpected(Error("not found"));
  const Autorun& a = *found;
  Status err;
  if (a.Kind == "reg") {
    // Registry entries are logged before deletion so the value's data survives in the log. HKCU
    // values are deleted by running reg directly, and other hives go through the elevated route.
    store.logRemoved(a);
    if (a.User) {
      if (auto e = runCmd(10s, "reg", regDeleteArgs(a)).err) err = std::unexpected(std::move(*e));
    } else {
      err = runElevated(regDeleteScript(a));
    }
  } else if (a.Kind == "task") {
    // substr(5) drops "task|": for a systemd link this leaves an absolute path, for a scheduled
    // task the task name.
    const std::string id = a.Key.substr(5);
    if (!platform::kWindows && id.starts_with('/'))
      err = removeUnitLink(id);
    else
      err = runElevated(taskDisableScript(a));
  } else if (a.Kind == "startup") {
    // The file itself (the key's path): for an XDG entry that is the
    // .desktop file, not the program it starts.
    if (!quarantine) return std::unexpected(Error("unsupported"));
    // substr(8) drops "startup|" and leaves the file path.
    err = quarantine(a.Key.substr(8));
  } else {
    return std::unexpected(Error("unsupported"));
  }
  // On failure the error is returned without a refresh. On success the store is refreshed so the
  // removed entry leaves the list.
  if (!err) return err;
  (void)refreshAutoruns(store);
  return {};
}

void autorunPass(AutorunStore& store, const AutorunWatchDeps& deps, TimePoint) {
  // Without a settings source the defaults apply.
  const Settings conf = deps.settings ? deps.settings() : Settings{};
  // Refreshing consumes the new keys even when protection is off, so they are not handed back
  // later.
  std::vector<Autorun> fresh = refreshAutoruns(store);
  if (!conf.Protect) return;  // found while off: reported without an alert
  for (const auto& a : fresh) {
    std::string verdict = "unknown";
    // A target is scanned only when one was found and a scanner is given. The cloud hook may
    // update the result before its verdict is read, and without a result the verdict stays
    // "unknown".
    if (!a.Target.empty() && deps.scan) {
      if (auto r = deps.scan(a.Target)) {
        if (deps.cloud) deps.cloud(*r);
        verdict = r->Verdict;
      }
    }
    // The verdict is stored as the entry's risk even when no events sink is set.
    store.setRisk(a.Key, verdict);
    if (!deps.events) continue;
    Event e;
    e.Kind = "autorun";
    // dangerous maps to critical, suspicious to high, and anything else, unknown included, to med.
    e.Sev = verdict == "dangerous" ? "critical" : verdict == "suspicious" ? "high" : "med";
    e.Path = a.Target;
    e.Ref = a.Key;
    e.He = "תוכנה חדשה נרשמה להפעלה אוטומטית עם Windows: " + a.Name;
    e.En = "A new program registered to start with Windows: " + a.Name;
    deps.events->alert(std::move(e));
  }
}

}  // namespace kes
