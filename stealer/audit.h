// The browser-extension audit: a read-only inventory of the extensions of
// Chrome, Edge and Brave (and Chromium on Linux), each rated by the risky
// permissions its manifest asks for. Independent of the shield's baseline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "stealer/places.h"

namespace kes {

// One extension (one row per browser and extension ID).
struct ExtInfo {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Browser;
  std::vector<std::string> Perms;  // risky permissions found, manifest order, duplicates kept
  std::string RiskHe;
  std::string RiskEn;
  std::string Level;  // "danger" (3 or more), "warn" (1 or 2), "ok"
};
// `perms` is null when empty.
Json toJson(const ExtInfo& e);

// The audit's browsers: Chrome, Edge and Brave under LOCALAPPDATA (Windows
// layout); Chrome, Chromium, Edge and Brave under every folder of
// linuxConfigHomes() (Linux layout). Opera GX is not audited.
std::vector<BrowserRoot> browserExtRoots();

// The display name of a manifest name: a "__MSG_key__" reference is looked
// up in the version folder's _locales/en then en_US messages.json (the key
// exactly, a non-empty message); otherwise the trimmed name as it is.
std::string extMsgName(const std::filesystem::path& versionFolder, const std::string& name);

// The row of one extension's version folder; nothing when its manifest
// cannot be read or decoded.
std::optional<ExtInfo> readExtManifest(const std::string& browser, const std::string& id,
                                       const std::filesystem::path& versionFolder);

// Every extension of every profile once per browser (the first profile
// that gives a row), its version folder the last in name order, sorted by
// level ("danger", "warn", "ok") and then lowercased name.
std::vector<ExtInfo> scanExtensions();
std::vector<ExtInfo> scanExtensions(const std::vector<BrowserRoot>& roots);

}  // namespace kes
