// Helpers shared by the Windows files of the platform layer: UTF-8 and
// UTF-16 conversion, system error texts, owned handles, time-outs as wait
// times and the owner-only security descriptor. Included only by
// *_windows.cpp files inside platform/.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kes::platform::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);
// A path as UTF-8, for error texts and command lines.
std::string u8(const std::filesystem::path& p);

std::wstring asciiLower(std::wstring s);
bool equalsNoCase(std::string_view a, std::string_view b);

// The system's text for a Win32 error code, in English where the system has
// it, without the final period and line break.
std::string systemText(DWORD code);

// The identity of a regular file from its handle's information; nothing for
// a folder or a reparse point.
std::optional<FileIdentity> identityOf(const BY_HANDLE_FILE_INFORMATION& info);

// Owns one kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Milliseconds left until `deadline`, as a wait time (never INFINITE).
DWORD msUntil(std::chrono::steady_clock::time_point deadline);
// A duration as a wait time (never INFINITE).
DWORD clampMs(std::chrono::milliseconds d);

// A short random text for names of temporary files and pipes.
std::wstring uniqueTag();

// A security descriptor whose DACL grants full access to the current user and
// nobody else, and is protected, so the parent folder's inheritable entries
// (Users, Administrators, SYSTEM on a normal profile) are not added to it.
class OwnerOnlySecurity {
 public:
  // `container`: the entry is also inherited by what is created inside.
  explicit OwnerOnlySecurity(bool container);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null when the descriptor could not be built; error() then says why.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
  DWORD error() const { return error_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
  DWORD error_ = 0;
};


}  // namespace kes::platform::win
