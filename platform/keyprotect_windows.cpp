// Windows per-user data protection through DPAPI.
#include "platform/common_windows.h"
#include "platform/platform.h"

#include <wincrypt.h>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

// DPAPI ties the bytes to the user's logon secret, so no key file is kept and
// `keyDir` is not used.
std::expected<std::string, Error> protectForUser(std::string_view plain, const fs::path&) {
  if (plain.size() > MAXDWORD) return std::unexpected(std::string("encrypt failed: value too large"));
  static BYTE none = 0;
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               plain.empty() ? &none
                             : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected("encrypt failed: " + systemText(GetLastError()));
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

std::expected<std::string, Error> unprotectForUser(std::string_view blob, const fs::path&) {
  if (blob.empty() || blob.size() > MAXDWORD)
    return std::unexpected(std::string("not a protected value"));
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::unexpected("decrypt failed: " + systemText(GetLastError()));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy of the secret is wiped before it goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}


}  // namespace kes::platform
