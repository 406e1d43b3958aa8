// Definitions of the helpers shared by the Windows files of the platform layer.
#include "platform/common_windows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace kes::platform::win {
using namespace std::chrono;
namespace fs = std::filesystem;

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view s) {
  if (s.empty() || s.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int len = static_cast<int>(s.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), len, out.data(), n);
  return out;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s) {
  if (s.empty() || s.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int len = static_cast<int>(s.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

// A path as UTF-8, for error texts and command lines.
std::string u8(const fs::path& p) { return narrow(p.native()); }

namespace {
wchar_t lowerChar(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

std::wstring asciiLower(std::wstring s) {
  for (auto& c : s) c = lowerChar(c);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(static_cast<wchar_t>(static_cast<unsigned char>(x))) ==
                  lowerChar(static_cast<wchar_t>(static_cast<unsigned char>(y)));
         });
}

// The system's text for a Win32 error code, in English where the system has
// it (the rest of the program's error texts are English), without the final
// period and line break.
std::string systemText(DWORD code) {
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// Milliseconds left until `deadline`, as a wait time (never INFINITE).
DWORD msUntil(steady_clock::time_point deadline) {
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, static_cast<long long>(INFINITE) - 1));
}

DWORD clampMs(milliseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(d.count(), static_cast<long long>(INFINITE) - 1));
}

namespace {
std::wstring hex(std::span<const std::uint8_t> bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

// A short random text for names of temporary files and pipes; a process-wide
// serial keeps names apart even if the random source were to fail.
std::wstring uniqueTag() {
  static std::atomic<unsigned long> serial{0};
  std::array<std::uint8_t, 6> rnd{};
  (void)randomBytes(rnd);
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial) + L"-" + hex(rnd);
}

OwnerOnlySecurity::OwnerOnlySecurity(bool container) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    error_ = GetLastError();
    return;
  }
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) {
    error_ = GetLastError();
    return;
  }
  user_.resize(size);
  if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
    error_ = GetLastError();
    return;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                  GetLengthSid(sid);
  aclSize = (aclSize + 3) & ~DWORD{3};
  acl_.resize(aclSize);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  const DWORD inherit = container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = GetLastError();
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
  ok_ = true;
}

}  // namespace kes::platform::win
