// An extension's manifest and its English locale file as the audit and the
// shield read them from disk: the input is split at the first NUL byte into
// the manifest and the messages file. A row is always rated consistently.
#include <cstring>

#include "fuzz/statefile.h"
#include "stealer/audit.h"
#include "stealer/extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ext = kes::fuzz::scratch() / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const auto version = ext / "1.0_0";
  std::filesystem::create_directories(version / "_locales" / "en");
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t cut = nul ? static_cast<std::size_t>(nul - data) : size;
  kes::fuzz::put(version / "manifest.json", data, cut);
  kes::fuzz::put(version / "_locales" / "en" / "messages.json", data + (nul ? cut + 1 : cut),
                 nul ? size - cut - 1 : 0);
  if (auto row = kes::readExtManifest("Chrome", ext.filename().string(), version)) {
    const std::size_t n = row->Perms.size();
    const char* want = n >= 3 ? "danger" : n ? "warn" : "ok";
    if (row->Level != want || row->Name.empty() || (n == 0) != row->RiskEn.empty()) __builtin_trap();
    (void)kes::toJson(*row);
  }
  (void)kes::extName(ext);
  return 0;
}
