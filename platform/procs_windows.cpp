// Running processes on Windows: the tool-help snapshot, the full image name
// of each process and termination. Every handle is closed on every way out.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include "platform/platform.h"

namespace kes::platform {

namespace {

// Closes a handle when it goes out of scope.
struct OwnedHandle {
  HANDLE h;
  explicit OwnedHandle(HANDLE v) : h(v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    // Both null and INVALID_HANDLE_VALUE count as no handle, because OpenProcess reports failure
    // with null and CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

std::string toUtf8(const wchar_t* s, int len) {
  if (len <= 0) return {};
  // The first call, with no buffer, only measures the UTF-8 length in bytes; the second fills a
  // string of exactly that size, so no terminating null is added.
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the cast pointer, which is why it is freed with LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf) text = toUtf8(buf, static_cast<int>(n));
  if (buf) LocalFree(buf);
  // System messages end in a line break, which is trimmed; a code with no text becomes, for code
  // 5, "error 5".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

std::string imagePath(int pid) {
  if (pid <= 0) return {};
  OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return {};
  wchar_t buf[1024];
  // The size goes in as the buffer's capacity and comes back as the characters written, without
  // the terminating null; a longer path makes the query fail and yields an empty string.
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(h.h, 0, buf, &size)) return {};
  return toUtf8(buf, static_cast<int>(size));
}

std::vector<Proc> listProcs() {
  std::vector<Proc> out;
  OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // An empty or unreadable snapshot gives an empty list.
  if (!Process32FirstW(snap.h, &entry)) return out;
  do {
    Proc p;
    p.PID = static_cast<int>(entry.th32ProcessID);
    p.Name = toUtf8(entry.szExeFile, static_cast<int>(wcsnlen(entry.szExeFile, MAX_PATH)));
    // The path stays empty for any process that cannot be opened or queried, including one that
    // ended after the snapshot.
    p.Path = imagePath(p.PID);
    out.push_back(std::move(p));
  } while (Process32NextW(snap.h, &entry));
  return out;
}

std::expected<void, Error> killProc(int pid) {
  if (pid <= 0) return std::unexpected(std::string("invalid process id"));
  OwnedHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return std::unexpected(errorText(GetLastError()));
  if (!TerminateProcess(h.h, 1)) return std::unexpected(errorText(GetLastError()));
  return {};
}

std::expected<void, KillRefusal> killRunningImage(int pid, std::string_view image) {
  if (pid <= 0) return std::unexpected(KillRefusal{true, "invalid process id"});
  // One handle for the look and the termination: while it is open the
  // process object, and with it its ID, cannot be reused.
  OwnedHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION |
                                SYNCHRONIZE,
                            FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // OpenProcess reports an ID with no process as ERROR_INVALID_PARAMETER, so only that failure
    // sets the first field; access denied leaves it false.
    return std::unexpected(KillRefusal{err == ERROR_INVALID_PARAMETER, errorText(err)});
  }
  // SYNCHRONIZE allows this zero-time wait: a signalled handle means the process has exited though
  // its object is still held, so it is refused rather than terminated.
  if (WaitForSingleObject(h.h, 0) == WAIT_OBJECT_0)
    return std::unexpected(KillRefusal{true, "ended"});
  wchar_t buf[1024];
  DWORD size = 1024;
  // The comparison is exact on the UTF-8 bytes, so a path differing only in letter case counts as
  // another image.
  if (!QueryFullProcessImageNameW(h.h, 0, buf, &size) ||
      toUtf8(buf, static_cast<int>(size)) != image)
    return std::unexpected(KillRefusal{true, "another image"});
  if (!TerminateProcess(h.h, 1)) return std::unexpected(KillRefusal{false, errorText(GetLastError())});
  return {};
}

}  // namespace kes::platform
