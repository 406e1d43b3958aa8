// settings.json as the program reads it at start-up.
#include "core/settings.h"
#include "fuzz/statefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = kes::fuzz::scratch() / "settings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  kes::fuzz::put(dir / "settings.json", data, size);
  kes::SettingsStore store(dir / "settings.json", dir);
  // Loads the file as the program does at start, then renders the loaded settings back to JSON.
  store.load();
  (void)kes::settingsJson(store.get());
  // If the bytes parse as JSON, they are also overlaid directly onto a default Settings.
  if (auto j = kes::parseJson(std::string_view(reinterpret_cast<const char*>(data), size))) {
    kes::Settings s;
    kes::overlaySettings(*j, s);
  }
  return 0;
}
