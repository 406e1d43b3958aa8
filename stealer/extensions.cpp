/*
 * Finds the browser extensions installed under each browser's user-data folder, names each one
 * from its manifest, and compares the listing with a saved baseline of keys. extRoots picks the
 * folders, and listExtensions walks the profiles and calls extName for each extension folder.
 * ExtBaseline::diff then marks the keys absent from the file as new. The baseline file is read
 * afresh on each diff or approve under the object's mutex, while alerted_ remembers keys already
 * returned as fresh so each is returned once per object. extAlert turns a fresh entry into the
 * event the watcher raises.
 */
#include "stealer/extensions.h"

#include <algorithm>

#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

namespace {

// Manifests and locale files are small; anything larger is not read.
constexpr std::uint64_t kMaxJsonFile = 4u << 20;

// A localized manifest name looks like __MSG_key__; for example "__MSG_appName__" becomes the
// lookup key "appName" once this prefix and the two trailing underscores are cut.
constexpr std::string_view kMsgPrefix = "__MSG_";

// Only the length is checked, so any 32-character folder name is taken as an extension ID,
// whatever its characters.
bool isExtensionId(const std::string& name) { return name.size() == 32; }

// Returns empty when obj is not an object, lacks key, or holds a non-string there, so callers
// treat a missing value and an empty one alike.
std::string stringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json toJson(const BrowserExt& e) {
  static constexpr auto fields = std::tuple{field("browser", &BrowserExt::Browser), field("id", &BrowserExt::ID),
                                            field("name", &BrowserExt::Name), field("new", &BrowserExt::New)};
  return encodeFields(e, fields);
}

std::string extKey(const BrowserExt& e) { return e.Browser + "/" + e.ID; }

// On Windows the roots are listed without checking that they exist, and with LOCALAPPDATA
// unresolved nothing is returned, Opera GX included; on Linux only existing folders are kept.
std::vector<BrowserRoot> extRoots() {
  std::vector<BrowserRoot> out;
  if (windowsLayout()) {
    const fs::path local = platform::standardFolder("LOCALAPPDATA");
    if (local.empty()) return out;
    out.emplace_back("Chrome", local / "Google" / "Chrome" / "User Data");
    out.emplace_back("Edge", local / "Microsoft" / "Edge" / "User Data");
    out.emplace_back("Brave", local / "BraveSoftware" / "Brave-Browser" / "User Data");
    if (const fs::path roaming = platform::standardFolder("APPDATA"); !roaming.empty())
      out.emplace_back("Opera GX", roaming / "Opera Software" / "Opera GX Stable");
    return out;
  }
  // Opera GX has no Linux build; the others keep one folder per browser.
  for (const fs::path& config : linuxConfigHomes()) {
    // Built once per config home, so a browser installed both natively and as a Flatpak or Snap
    // yields one root per location.
    const std::pair<const char*, fs::path> browsers[] = {
        {"Chrome", config / "google-chrome"},
        {"Chromium", config / "chromium"},
        {"Edge", config / "microsoft-edge"},
        {"Brave", config / "BraveSoftware" / "Brave-Browser"},
    };
    for (const auto& [name, root] : browsers)
      if (dirExists(root)) out.emplace_back(name, root);
  }
  return out;
}

std::optional<Json> readJsonFile(const fs::path& path) {
  auto in = platform::InputFile::open(path);
  // The size is checked before reading and readAll is bounded again, so a file over 4 << 20 =
  // 4,194,304 bytes yields nullopt instead of a truncated parse.
  if (!in || in->size() > kMaxJsonFile) return std::nullopt;
  auto text = in->readAll(kMaxJsonFile);
  if (!text) return std::nullopt;
  return parseJson(*text);
}

std::string extName(const fs::path& extFolder) {
  const std::vector<fs::path> versions = subdirsWithPrefix(extFolder);
  // Walks the version folders from the last in name order backwards, skipping any whose manifest
  // cannot be opened.
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    auto in = platform::InputFile::open(*v / "manifest.json");
    if (!in) continue;
    // This version's manifest is the one used, whatever it holds.
    auto manifest = readJsonFile(*v / "manifest.json");
    // A manifest that opens but fails to parse ends the search with an empty name; older versions
    // are not tried.
    if (!manifest) return {};
    std::string name = stringAt(*manifest, "name");
    if (name.rfind(kMsgPrefix, 0) != 0) return name;
    std::string key = name.substr(kMsgPrefix.size());
    if (key.size() >= 2 && key.ends_with("__")) key.resize(key.size() - 2);
    // The first locale whose messages.json reads decides: a matching entry with a non-empty
    // message is returned, otherwise the raw __MSG_ name is returned without trying later locales.
    // Unreadable locale files are skipped.
    for (const char* locale : {"en", "en_US", "he"}) {
      auto messages = readJsonFile(*v / "_locales" / locale / "messages.json");
      if (!messages) continue;
      if (const Json* entry = findKey(*messages, key)) {
        const std::string m = stringAt(*entry, "message");
        if (!m.empty()) return m;
      }
      return name;
    }
    // No locale file could be read, so the raw __MSG_ name stands.
    return name;
  }
  return {};
}

std::vector<BrowserExt> listExtensions() { return listExtensions(extRoots()); }

std::vector<BrowserExt> listExtensions(const std::vector<BrowserRoot>& roots) {
  std::vector<BrowserExt> out;
  for (const auto& [browser, root] : roots) {
    std::vector<fs::path> places;
    // Every sub-folder of the root is tried as a profile; one without an Extensions folder
    // contributes nothing, because listing a missing folder gives an empty result.
    for (const fs::path& profile : subdirsWithPrefix(root)) places.push_back(profile / "Extensions");
    places.push_back(root / "Extensions");
    for (const fs::path& place : places)
      for (const fs::path& ext : subdirsWithPrefix(place)) {
        std::string id = platform::utf8(ext.filename());
        if (!isExtensionId(id)) continue;
        out.push_back({browser, std::move(id), extName(ext), false});
      }
  }
  // Compares browser and name joined together; stable_sort keeps discovery order among equal keys,
  // such as one extension found in two profiles.
  std::stable_sort(out.begin(), out.end(), [](const BrowserExt& a, const BrowserExt& b) {
    return a.Browser + a.Name < b.Browser + b.Name;
  });
  return out;
}

// read is false only when the file cannot be read at all; a non-array sets damaged with no keys,
// and a single non-string element discards every key gathered so far.
ExtBaseline::Known ExtBaseline::known() const {
  Known k;
  auto text = platform::readFile(file_);
  if (!text) return k;
  k.read = true;
  auto j = parseJson(*text);
  if (!j || !j->is_array()) {
    k.damaged = true;
    return k;
  }
  for (const Json& v : *j) {
    if (!v.is_string()) {
      k.damaged = true;
      k.keys.clear();
      return k;
    }
    k.keys.insert(v.get<std::string>());
  }
  return k;
}

void ExtBaseline::save(const std::set<std::string>& keys) const {
  Json arr = Json::array();
  for (const std::string& key : keys) arr.push_back(key);
  // A failed write is not reported: the next comparison finds no baseline
  // and learns the listing again.
  (void)platform::writeStateFile(file_, dumpJson(arr));
}

// Holding mu_ across reading, seeding and comparing keeps two callers from both receiving the same
// key as fresh.
ExtBaseline::Diff ExtBaseline::diff(const std::vector<BrowserExt>& list) {
  std::lock_guard lock(mu_);
  Known k = known();
  // With no readable baseline, the current listing is saved as the baseline, so every entry below
  // is already known and none is new.
  if (!k.read) {
    for (const BrowserExt& e : list) k.keys.insert(extKey(e));
    save(k.keys);
  }
  Diff d;
  d.all.reserve(list.size());
  for (BrowserExt e : list) {
    const std::string key = extKey(e);
    if (!k.keys.contains(key)) {
      e.New = true;
      // New is set on every call until the key is approved, but the key goes into fresh only the
      // first time alerted_ accepts it.
      if (alerted_.insert(key).second) d.fresh.push_back(e);
    }
    d.all.push_back(std::move(e));
  }
  return d;
}

void ExtBaseline::approve(const std::string& browser, const std::string& id) {
  std::lock_guard lock(mu_);
  Known k = known();
  // A damaged file is kept aside, not overwritten.
  if (k.damaged) (void)platform::setAside(file_);
  // After a damaged file the key set is empty, so the saved baseline holds only this pair.
  k.keys.insert(browser + "/" + id);
  save(k.keys);
}

Event extAlert(const BrowserExt& e) {
  Event ev;
  ev.Kind = "stealer";
  ev.Sev = "med";
  ev.He = "תוסף חדש הותקן ב-" + e.Browser + ": " + e.Name + " — ודא שהתקנת אותו בעצמך";
  ev.En = "A new " + e.Browser + " extension was installed: " + e.Name + " — make sure you installed it";
  // Ref carries the baseline key, so alerts for different extensions stay distinct.
  ev.Ref = "ext|" + extKey(e);
  return ev;
}

}  // namespace kes
