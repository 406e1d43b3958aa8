// The browser half of the stealer shield: the extensions installed in every
// profile of every browser, and the baseline of the ones the user has seen,
// so a newly installed extension is reported once per run until approved.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "stealer/places.h"

namespace kes {

// One installed extension in one browser profile.
struct BrowserExt {
  std::string Browser;
  std::string ID;  // the extension's folder name (32 characters)
  std::string Name;
  bool New = false;
};
Json toJson(const BrowserExt& e);
// The baseline's key: browser + "/" + ID.
std::string extKey(const BrowserExt& e);

// The browsers' user-data folders. Windows: Chrome, Edge and Brave under
// LOCALAPPDATA, Opera GX under APPDATA. Linux: Chrome (google-chrome),
// Chromium (chromium), Edge (microsoft-edge) and Brave
// (BraveSoftware/Brave-Browser) under every folder of linuxConfigHomes(),
// where they exist.
std::vector<BrowserRoot> extRoots();

// A manifest or locale file, read safely (a regular file, not through a
// link in its last element, bounded) and decoded; nothing otherwise.
std::optional<Json> readJsonFile(const std::filesystem::path& path);

// The display name of an extension folder: the manifest of the last version
// folder (in name order) that has a readable one; a "__MSG_key__" name is
// looked up in _locales/en, en_US, then he (keys without regard to case).
// Empty when no manifest can be read.
std::string extName(const std::filesystem::path& extFolder);

// Every extension of every profile (each profile's Extensions folder, and
// the root's own, where Opera GX keeps them), with `new` false, sorted by
// browser + name. An extension in two profiles is listed twice.
std::vector<BrowserExt> listExtensions();
std::vector<BrowserExt> listExtensions(const std::vector<BrowserRoot>& roots);

// The baseline of known extensions (extensions.json, a sorted array of keys)
// and the set reported during this run, under one lock: the watcher and the
// page both compare, and each new extension is reported by exactly one.
class ExtBaseline {
 public:
  explicit ExtBaseline(std::filesystem::path file) : file_(std::move(file)) {}

  struct Diff {
    std::vector<BrowserExt> all;    // the whole list, `new` set
    std::vector<BrowserExt> fresh;  // the ones reported now for the first time this run
  };
  // Compares a listing with the baseline. With no readable baseline (the
  // first run) the listing becomes the baseline and nothing is new; one that
  // reads but does not decode counts as empty, so everything is new.
  Diff diff(const std::vector<BrowserExt>& list);
  // Adds browser/ID to the baseline; any pair is accepted as given. The
  // reported set is not touched.
  void approve(const std::string& browser, const std::string& id);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Known {
    std::set<std::string> keys;
    bool read = false;     // the file could be read at all
    bool damaged = false;  // it read but did not decode
  };
  Known known() const;
  void save(const std::set<std::string>& keys) const;

  std::filesystem::path file_;
  std::mutex mu_;
  std::set<std::string> alerted_;
};

// The "stealer" alert of a newly reported extension.
Event extAlert(const BrowserExt& e);

}  // namespace kes
