/*
 * Builds the browser-extension audit. scanExtensions walks each browser root's profiles and their
 * Extensions folders and reads one version folder per extension through readExtManifest, which
 * resolves a localized name with extMsgName and rates the manifest's permission lists against the
 * kRisks table. Each browser and ID pair yields at most one row, and the rows are sorted by level
 * and then by lowercased name. toJson encodes a row field by field.
 */
#include "stealer/audit.h"

#include <algorithm>
#include <set>

#include "platform/platform.h"
#include "stealer/extensions.h"

namespace kes {
namespace fs = std::filesystem;

namespace {

// A rated permission key with its Hebrew and English texts. The texts live in static storage, so
// the string_views collected from them stay valid while they are joined.
struct Risk {
  std::string_view key, he, en;
};
constexpr Risk kRisks[] = {
    {"<all_urls>", "גישה לכל האתרים", "Access to all sites"},
    {"tabs", "קריאת הכתובות של כל הטאבים", "Read all your tabs/URLs"},
    {"cookies", "קריאת עוגיות (כולל התחברויות)", "Read cookies (incl. logins)"},
    {"webRequest", "מעקב וכתיבה של כל התעבורה", "Intercept all web traffic"},
    {"webRequestBlocking", "חסימת/שינוי תעבורה", "Block/modify traffic"},
    {"history", "קריאת היסטוריית הגלישה", "Read browsing history"},
    {"clipboardRead", "קריאת הלוח (העתק/הדבק)", "Read the clipboard"},
    {"nativeMessaging", "דיבור עם תוכנות במחשב", "Talk to native apps"},
    {"debugger", "שליטה מלאה בדפדפן (debugger)", "Full browser control (debugger)"},
    {"proxy", "הפניית כל התעבורה דרך פרוקסי", "Route all traffic via proxy"},
    {"management", "ניהול/כיבוי תוספים אחרים", "Manage other extensions"},
    {"downloads", "שליטה בהורדות", "Control downloads"},
};
constexpr std::string_view kNoRiskHe = "לא נמצאו הרשאות מסוכנות";
constexpr std::string_view kJoin = " · ";

// Linear, exact and case-sensitive search. Any permission not in the table gives nullptr and is
// not counted.
const Risk* riskOf(std::string_view key) {
  for (const Risk& r : kRisks)
    if (r.key == key) return &r;
  return nullptr;
}

// Only the six ASCII white-space characters are stripped from either end. A name made only of
// spaces becomes empty.
std::string trimmed(const std::string& s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Lowers ASCII letters only. Bytes of multibyte UTF-8 characters are left as they are.
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Any level other than "danger" or "warn" gets rank 2 and sorts together with "ok".
int levelRank(const std::string& level) { return level == "danger" ? 0 : level == "warn" ? 1 : 2; }

// Puts kJoin only between parts. An empty list gives an empty string, which is why an "ok" row has
// an empty RiskEn while RiskHe falls back to kNoRiskHe.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kJoin;
    out += parts[i];
  }
  return out;
}

}  // namespace

Json toJson(const ExtInfo& e) {
  static constexpr auto fields = std::tuple{
      field("name", &ExtInfo::Name),
      field("id", &ExtInfo::ID),
      field("version", &ExtInfo::Version),
      field("browser", &ExtInfo::Browser),
      field("perms", &ExtInfo::Perms,
            +[](const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }),
      field("risk_he", &ExtInfo::RiskHe),
      field("risk_en", &ExtInfo::RiskEn),
      field("level", &ExtInfo::Level)};
  return encodeFields(e, fields);
}

std::vector<BrowserRoot> browserExtRoots() {
  std::vector<BrowserRoot> out;
  // Drops the root named exactly "Opera GX" and moves the rest out of the temporary vector.
  for (BrowserRoot& r : extRoots())
    if (r.first != "Opera GX") out.push_back(std::move(r));
  return out;
}

std::string extMsgName(const fs::path& versionFolder, const std::string& name) {
  const std::string n = trimmed(name);
  // A reference needs the "__MSG_" prefix. For example, "__MSG_appName__" gives the key "appName",
  // with the trailing "__" dropped when present.
  if (n.size() <= 5 || n.rfind("__MSG_", 0) != 0) return n;
  std::string key = n.substr(6);
  if (key.ends_with("__")) key.resize(key.size() - 2);
  for (const char* locale : {"en", "en_US"}) {
    auto messages = readJsonFile(versionFolder / "_locales" / locale / "messages.json");
    if (!messages || !messages->is_object()) continue;
    // The file counts only when it is a map of entries with a text message.
    bool wellFormed = true;
    // One entry that is not an object, or whose message is not a string, rejects the whole file
    // and the loop moves on to en_US. An entry with no message at all is allowed.
    for (const auto& [k, v] : messages->items()) {
      const Json* m = v.is_object() ? findKey(v, "message") : nullptr;
      if (!v.is_object() || (m && !m->is_string())) {
        wellFormed = false;
        break;
      }
    }
    if (!wellFormed) continue;
    auto it = messages->find(key);
    if (it == messages->end()) continue;
    const Json* m = findKey(*it, "message");
    // An empty or missing message also moves on to the next locale. When neither locale answers,
    // the trimmed reference itself is returned.
    if (m && !m->get<std::string>().empty()) return m->get<std::string>();
  }
  return n;
}

std::optional<ExtInfo> readExtManifest(const std::string& browser, const std::string& id,
                                       const fs::path& versionFolder) {
  auto manifest = readJsonFile(versionFolder / "manifest.json");
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const Json& m = *manifest;
  ExtInfo e;
  e.ID = id;
  e.Browser = browser;
  // A missing field, or one that is not a string, reads as an empty string.
  auto text = [&m](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.Name = extMsgName(versionFolder, text("name"));
  // A manifest with no usable name is shown by its ID.
  if (e.Name.empty()) e.Name = id;
  e.Version = text("version");
  std::vector<std::string_view> he, en;
  for (const char* list : {"permissions", "host_permissions", "optional_permissions"}) {
    auto it = m.find(list);
    if (it == m.end() || !it->is_array()) continue;
    for (const Json& p : *it) {
      // Entries of another shape (a Chrome app's {"fileSystem": [...]})
      // are not permissions this table rates.
      if (!p.is_string()) continue;
      std::string key = p.get<std::string>();
      if (key.find("://") != std::string::npos || key == "*://*/*") key = "<all_urls>";
      const Risk* r = riskOf(key);
      if (!r) continue;
      // A key found in more than one list is pushed again each time, so it also counts again
      // toward the level.
      e.Perms.push_back(key);
      he.push_back(r->he);
      en.push_back(r->en);
    }
  }
  const std::size_t n = e.Perms.size();
  // For example, cookies, tabs and history give n = 3, so the level is "danger". One or two give
  // "warn", and none gives "ok".
  e.Level = n >= 3 ? "danger" : n >= 1 ? "warn" : "ok";
  e.RiskHe = n ? joined(he) : std::string(kNoRiskHe);
  e.RiskEn = joined(en);
  return e;
}

std::vector<ExtInfo> scanExtensions() { return scanExtensions(browserExtRoots()); }

std::vector<ExtInfo> scanExtensions(const std::vector<BrowserRoot>& roots) {
  std::vector<ExtInfo> out;
  std::set<std::string> taken;
  for (const auto& [browser, root] : roots)
    for (const fs::path& profile : subdirsWithPrefix(root))
      for (const fs::path& ext : subdirsWithPrefix(profile / "Extensions")) {
        const std::string id = platform::utf8(ext.filename());
        // A folder named "Temp" under Extensions is not an extension and is skipped.
        if (id == "Temp") continue;
        const std::vector<fs::path> versions = subdirsWithPrefix(ext);
        if (versions.empty()) continue;
        const std::string key = browser + "/" + id;
        // The same ID in a later profile of the same browser is skipped once a row has been taken
        // for it.
        if (taken.contains(key)) continue;
        // A row that fails leaves the key free for a later profile.
        if (auto row = readExtManifest(browser, id, versions.back())) {
          out.push_back(std::move(*row));
          taken.insert(key);
        }
      }
  // stable_sort keeps discovery order among rows with equal rank and equal lowercased name.
  std::stable_sort(out.begin(), out.end(), [](const ExtInfo& a, const ExtInfo& b) {
    const int ra = levelRank(a.Level), rb = levelRank(b.Level);
    if (ra != rb) return ra < rb;
    return lowered(a.Name) < lowered(b.Name);
  });
  return out;
}

}  // namespace kes
