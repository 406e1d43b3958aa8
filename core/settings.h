// The user's switches: one record in memory under its own lock, mirrored in
// settings.json in the data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "core/exclusions.h"
#include "core/json.h"

namespace kes {

struct Settings {
  bool Protect = true;
  bool AutoQ = true;
  bool Stealer = true;
  bool NetGuard = true;
  bool Defender = true;
  bool Autostart = false;
  bool Background = true;
  bool Cloud = true;
  bool Notify = true;
  std::string VTKey;
  bool ContextMenu = true;
  std::string Schedule = "off";
  std::string SchedMode = "quick";
  bool USBScan = true;
  // Beside the switches: what the user excluded from scans and real-time
  // protection.
  Exclusions Excl;

  bool operator==(const Settings&) const = default;
};

// A record with every switch off and every text empty: what a request body
// starts from, so a body that lacks a key turns it off.
Settings blankSettings();

// The record as the API exchanges it (plain key), keys in file order.
Json settingsJson(const Settings& s);
// Overlays the keys present in `obj` (any letter case, right type) on `s`.
void overlaySettings(const Json& obj, Settings& s);

// True for exactly 64 hexadecimal characters.
bool isVTKey(std::string_view key);

// The program's data directory (LOCALAPPDATA\Kestrane, else the roaming
// folder, else relative), created owner-only on every call.
std::filesystem::path appDir();

// Side effects of switching a setting; each answers an error text on failure.
using SwitchHook = std::function<std::expected<void, Error>(bool on)>;

class SettingsStore {
 public:
  // `file` is settings.json; `keyDir` holds what protects the key on disk.
  SettingsStore(std::filesystem::path file, std::filesystem::path keyDir);

  // Overlays the file on the defaults; unreadable or malformed: defaults,
  // and the damaged file is set aside (renamed beside itself with a time
  // stamp) so the next save does not destroy it.
  void load();
  // A copy of the record.
  Settings get() const;
  // Replaces the record and writes the file; saves are serialised so the
  // file always ends on the record stored last. The record in memory is
  // replaced even when the file cannot be written; the error says why.
  Status replace(const Settings& s);

  // What /api/settings does with a decoded body: key rules, the context
  // menu and autostart hooks (a switch whose hook fails keeps its old
  // value), then replace. Returns the autostart error, else the context
  // menu's, else the error of the write or of protecting the key.
  Status apply(Settings next);

  void setContextMenuHook(SwitchHook h) { contextMenu_ = std::move(h); }
  void setAutostartHook(SwitchHook h) { autostart_ = std::move(h); }

  // The file text for `s` (key protected), as written to disk; an error
  // when the key cannot be protected (it is never written in the clear).
  std::expected<std::string, Error> encodeFile(const Settings& s) const;

 private:
  std::filesystem::path file_, keyDir_;
  mutable std::mutex mu_;
  std::mutex saveMu_;
  Settings cur_;
  SwitchHook contextMenu_, autostart_;
};

}  // namespace kes
