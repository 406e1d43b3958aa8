#include "core/settings.h"

#include "core/text.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

namespace {

Json encodeExclusions(const Exclusions& e) { return exclusionsJson(e); }
void decodeExclusions(const Json& v, Exclusions& e) { readExclusions(v, e); }

// The record's fields in file order.
constexpr auto kSettingsFields = std::tuple{
    field("protect", &Settings::Protect),      field("auto_q", &Settings::AutoQ),
    field("stealer", &Settings::Stealer),      field("net_guard", &Settings::NetGuard),
    field("defender", &Settings::Defender),    field("autostart", &Settings::Autostart),
    field("background", &Settings::Background), field("cloud", &Settings::Cloud),
    field("notify", &Settings::Notify),        field("vt_key", &Settings::VTKey),
    field("context_menu", &Settings::ContextMenu), field("schedule", &Settings::Schedule),
    field("sched_mode", &Settings::SchedMode), field("usb_scan", &Settings::USBScan),
    field("exclusions", &Settings::Excl, encodeExclusions, decodeExclusions),
};

}  // namespace

Settings blankSettings() {
  Settings s;
  clearFields(s, kSettingsFields);
  return s;
}

Json settingsJson(const Settings& s) { return encodeFields(s, kSettingsFields); }

void overlaySettings(const Json& obj, Settings& s) { decodeFields(obj, s, kSettingsFields); }

bool isVTKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

fs::path appDir() {
  // The folder helper returns a path made from the system's own encoding,
  // so a non-ASCII profile name survives on every system.
  fs::path base = platform::standardFolder("LOCALAPPDATA");
  if (base.empty()) base = platform::roamingAppData();
  fs::path dir = base.empty() ? fs::path("Kestrane") : base / "Kestrane";
  platform::makeOwnerOnlyDirs(dir);
  return dir;
}

SettingsStore::SettingsStore(fs::path file, fs::path keyDir)
    : file_(std::move(file)), keyDir_(std::move(keyDir)) {}

void SettingsStore::load() {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file_, ec))) return;
  auto text = platform::readFile(file_);
  std::optional<Json> j;
  if (text) j = parseJson(*text);
  if (!j || !j->is_object()) {
    // Unreadable or not a record: the defaults hold, and the file is kept
    // aside for the user instead of being overwritten by the next save.
    (void)platform::setAside(file_);
    return;
  }
  std::lock_guard lk(mu_);
  Settings s = cur_;
  overlaySettings(*j, s);
  if (!s.VTKey.empty() && !isVTKey(s.VTKey)) {
    // Anything but a plain key is the protected form.
    std::string key;
    if (auto raw = base64Decode(s.VTKey)) {
      if (auto plain = platform::unprotectForUser(*raw, keyDir_)) key = *plain;
    }
    s.VTKey = key;
  }
  cur_ = s;
}

Settings SettingsStore::get() const {
  std::lock_guard lk(mu_);
  return cur_;
}

std::expected<std::string, Error> SettingsStore::encodeFile(const Settings& s) const {
  Json j = settingsJson(s);
  if (!s.VTKey.empty()) {
    auto prot = platform::protectForUser(s.VTKey, keyDir_);
    // The key never reaches the disk in the clear.
    if (!prot) return std::unexpected("key protection: " + prot.error().text());
    j["vt_key"] = base64Encode(*prot);
  }
  return dumpJson(j, 1);
}

Status SettingsStore::replace(const Settings& s) {
  std::lock_guard save(saveMu_);
  {
    std::lock_guard lk(mu_);
    cur_ = s;
  }
  // When the key cannot be protected the file is left as it was: writing
  // it without the key would lose the key at the next start.
  auto text = encodeFile(s);
  if (!text) return std::unexpected(text.error());
  return platform::writeStateFile(file_, *text);
}

Status SettingsStore::apply(Settings next) {
  Settings cur = get();
  next.VTKey = std::string(trimSpace(next.VTKey));
  if (!next.VTKey.empty() && !isVTKey(next.VTKey)) next.VTKey = cur.VTKey;

  // A switch whose side effect could not be made keeps its old value, and
  // the failure is reported, so the page never shows on what is not.
  Status err;
  if (next.ContextMenu != cur.ContextMenu && contextMenu_) {
    if (auto r = contextMenu_(next.ContextMenu); !r) {
      next.ContextMenu = cur.ContextMenu;
      err = std::move(r);
    }
  }
  if (next.Autostart != cur.Autostart && autostart_) {
    if (auto r = autostart_(next.Autostart); !r) {
      next.Autostart = cur.Autostart;
      err = std::move(r);
    }
  }
  auto saved = replace(next);
  return err ? saved : err;
}

}  // namespace kes
