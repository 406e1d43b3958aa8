// Windows side of the platform layer: CreateProcessW with an overlapped output
// pipe, CNG random bytes, DPAPI for the protected key, known folders and
// owner-only DACLs. Text crosses the interface as UTF-8; Win32 is called with
// UTF-16 throughout.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// ---- text and handles --------------------------------------------------------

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

wchar_t asciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring asciiLower(std::wstring s) {
  for (auto& c : s) c = asciiLower(c);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(static_cast<wchar_t>(static_cast<unsigned char>(x))) ==
                  asciiLower(static_cast<wchar_t>(static_cast<unsigned char>(y)));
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

// How long output from a child's own children is still read once the child
// has ended.
constexpr DWORD kGraceMs = 200;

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

std::wstring hex(std::span<const std::uint8_t> bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// A short random text for names of temporary files and pipes; a process-wide
// serial keeps names apart even if the random source were to fail.
std::wstring uniqueTag() {
  static std::atomic<unsigned long> serial{0};
  std::array<std::uint8_t, 6> rnd{};
  (void)randomBytes(rnd);
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial) + L"-" + hex(rnd);
}

// ---- owner-only security -----------------------------------------------------

// A security descriptor whose DACL grants full access to the current user and
// nobody else, and is protected, so the parent folder's inheritable entries
// (Users, Administrators, SYSTEM on a normal profile) are not added to it.
class OwnerOnlySecurity {
 public:
  // `container`: the entry is also inherited by what is created inside.
  explicit OwnerOnlySecurity(bool container) {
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

// ---- program lookup and process start ----------------------------------------

std::string notFound(const std::string& program) {
  return "exec: \"" + program + "\": executable file not found in %PATH%";
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The extensions tried after a bare name, in PATHEXT order. PATHEXT also
// lists scripts (.bat, .cmd, .vbs, ...); only images are started here,
// because CreateProcessW hands a batch file to cmd.exe, which parses the
// command line again by its own rules (& | ^ %), and the arguments carry
// outside text such as paths, addresses and scripts.
std::vector<std::wstring> imageExtensions() {
  std::vector<std::wstring> out;
  std::wstring list = widen(env("PATHEXT"));
  if (list.empty()) list = L".COM;.EXE";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring ext = asciiLower(list.substr(start, end - start));
    if ((ext == L".com" || ext == L".exe") && std::find(out.begin(), out.end(), ext) == out.end())
      out.push_back(ext);
    start = end + 1;
  }
  if (out.empty()) out = {L".com", L".exe"};
  return out;
}

// `base` itself when it already ends in one of `exts`, else the first of
// `base` + ext that is a file.
fs::path withExtension(const fs::path& base, const std::vector<std::wstring>& exts) {
  const std::wstring ext = asciiLower(base.extension().native());
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end())
    return isFile(base) ? base : fs::path{};
  for (const auto& e : exts) {
    fs::path cand = base;
    cand += e;
    if (isFile(cand)) return cand;
  }
  return {};
}

// The entries of a PATH value; an entry may be quoted, and a quoted entry
// may hold a semicolon.
std::vector<std::wstring> pathEntries(const std::wstring& value) {
  std::vector<std::wstring> out;
  std::wstring cur;
  bool quoted = false;
  for (wchar_t c : value) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The attribute list that limits what a child inherits to the given handles.
class InheritList {
 public:
  InheritList(HANDLE* handles, DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) {
      error_ = GetLastError();
      return;
    }
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialised_)
      DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()));
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialised_ = false;
  DWORD error_ = 0;
};

// Starts `exe` with the command line made of `argv0` and `args`, and returns
// the process handle. Hidden: start-up window hidden, CREATE_NO_WINDOW,
// standard input and error on NUL, standard output on `out` (NUL when null),
// and the child inherits exactly those handles, so a browser or tool never
// holds the listener or another child's pipe. Not hidden: a plain start that
// inherits nothing.
std::expected<Handle, std::string> launch(const fs::path& exe, const std::string& argv0,
                                          const std::vector<std::string>& args, bool hidden,
                                          HANDLE out) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(argv0);
  all.insert(all.end(), args.begin(), args.end());
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::wstring cmd = widen(windowsCommandLine(all));
  auto startError = [&](DWORD e) {
    return std::unexpected("CreateProcess " + u8(exe) + ": " + systemText(e));
  };

  PROCESS_INFORMATION pi{};
  if (!hidden) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
      return startError(GetLastError());
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // One NUL handle serves input and error: the inherit list must not
    // name a handle twice.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return std::unexpected("open NUL: " + systemText(GetLastError()));
    std::array<HANDLE, 2> handles{nul.get(), out};
    InheritList inheritList(handles.data(), out ? 2 : 1);
    if (!inheritList.get()) return startError(inheritList.error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = static_cast<WORD>(SW_HIDE);
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out ? out : nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = inheritList.get();
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi))
      return startError(GetLastError());
  }
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

// The two ends of a child's output pipe: ours for overlapped reads, the
// child's inheritable for writes.
struct OutputPipe {
  Handle read;
  Handle write;
};

// Anonymous pipes cannot be read with overlapped I/O, so the output pipe is
// a named pipe with a unique name, one instance, local clients only: one
// thread then waits for output and for the time-out together.
std::expected<OutputPipe, std::string> outputPipe() {
  const std::wstring name = L"\\\\.\\pipe\\kestrane-out-" + uniqueTag();
  Handle rd(CreateNamedPipeW(name.c_str(),
                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             1, 0, 64 * 1024, 0, nullptr));
  if (!rd) return std::unexpected("pipe: " + systemText(GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle wr(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!wr) return std::unexpected("pipe: " + systemText(GetLastError()));
  return OutputPipe{std::move(rd), std::move(wr)};
}

// ---- local time ----------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Broken-down time of `secs` seconds since 1970-01-01 read as a wall clock.
std::tm civilTime(long long secs) {
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);

  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem / 60 % 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - daysFromCivil(y, 1, 1));
  return tm;
}

struct LocalClock {
  std::tm tm{};
  long offset = 0;
};

// Local wall-clock time of `t` with the zone rules in force at `t`. The C
// run time's localtime applies this year's daylight-saving rules to every
// year; SystemTimeToTzSpecificLocalTimeEx uses the zone's rules for the year
// in question.
LocalClock toLocal(std::time_t t) {
  constexpr long long kUnixFrom1601 = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
  constexpr long long kLastConvertible = 900000000000LL;  // well inside SYSTEMTIME's year 30827
  const auto secs = static_cast<long long>(t);
  LocalClock out;
  bool known = false;
  int isdst = 0;
  if (secs >= -kUnixFrom1601 && secs < kLastConvertible) {
    const auto ticks = static_cast<ULONGLONG>(secs + kUnixFrom1601) * 10000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffULL), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (FileTimeToSystemTime(&ft, &utc) &&
        GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
        SystemTimeToTzSpecificLocalTimeEx(&zone, &utc, &local)) {
      const long long localSecs = daysFromCivil(local.wYear, local.wMonth, local.wDay) * 86400 +
                                  local.wHour * 3600LL + local.wMinute * 60LL + local.wSecond;
      out.offset = static_cast<long>(localSecs - secs);
      TIME_ZONE_INFORMATION year{};
      if (GetTimeZoneInformationForYear(local.wYear, &zone, &year)) {
        // Bias is minutes west of UTC; standard time adds StandardBias.
        const long standard = -60L * (year.Bias + year.StandardBias);
        isdst = (year.DaylightDate.wMonth != 0 && out.offset != standard) ? 1 : 0;
      }
      known = true;
    }
  }
  if (!known) {
    // Outside what Windows converts: the zone's standard offset of today.
    TIME_ZONE_INFORMATION now{};
    if (GetTimeZoneInformation(&now) != TIME_ZONE_ID_INVALID)
      out.offset = -60L * (now.Bias + now.StandardBias);
  }
  out.tm = civilTime(secs + out.offset);
  out.tm.tm_isdst = isdst;
  return out;
}

// A shell folder by its known-folder id; empty when the shell has none.
fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw) out = fs::path(raw);
  CoTaskMemFree(raw);  // owed even when the call fails
  return out;
}

fs::path tempFolder() {
  std::array<wchar_t, MAX_PATH + 2> buf{};
  const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return {};
  fs::path p(std::wstring(buf.data(), n));
  // GetTempPathW ends the folder with a backslash; the other folders do not.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

}  // namespace

// ---- child processes -------------------------------------------------------------

fs::path findOnPath(const std::string& program) {
  if (program.empty()) return {};
  const fs::path name(widen(program));
  const auto exts = imageExtensions();
  // A name with a folder part is not looked up. A bare name is looked up
  // in PATH only: unlike CreateProcessW's own search, neither the current
  // folder nor the program's folder is tried first, so a file planted there
  // cannot stand in for a system tool.
  if (name.has_root_name() || name.has_root_directory() ||
      program.find_first_of("\\/") != std::string::npos)
    return withExtension(name, exts);
  for (const auto& dir : pathEntries(widen(env("PATH")))) {
    fs::path found = withExtension(fs::path(dir) / name, exts);
    if (!found.empty()) return found;
  }
  return {};
}

ChildResult runHidden(const std::string& program, const std::vector<std::string>& args,
                      milliseconds timeout) {
  ChildResult res;
  const auto deadline = steady_clock::now() + timeout;
  fs::path exe = findOnPath(program);
  if (exe.empty()) {
    res.err = notFound(program);
    return res;
  }
  auto pipe = outputPipe();
  if (!pipe) {
    res.err = pipe.error();
    return res;
  }
  Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone) {
    res.err = "pipe: " + systemText(GetLastError());
    return res;
  }
  auto child = launch(exe, program, args, true, pipe->write.get());
  // Only the child holds the write end from here on, so the end of its
  // output is seen as a broken pipe.
  pipe->write.reset();
  if (!child) {
    res.err = child.error();
    return res;
  }

  bool timedOut = false;
  bool exited = false;
  HANDLE rd = pipe->read.get();
  const std::array<HANDLE, 2> waits{readDone.get(), child->get()};
  OVERLAPPED ov{};
  ov.hEvent = readDone.get();
  std::array<char, 16384> buf;
  for (;;) {
    // Checked on every round, since reads that complete at once never wait.
    if (msUntil(deadline) == 0) {
      timedOut = !exited;
      break;
    }
    if (!ReadFile(rd, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer is gone
      bool ready = false;
      while (!ready) {
        // Once the child has ended, all it wrote is already in the pipe; a
        // writer still holding the pipe is a grandchild, which gets a
        // short grace and is not waited for beyond it.
        const DWORD w =
            exited ? WaitForSingleObject(readDone.get(), std::min(msUntil(deadline), kGraceMs))
                   : WaitForMultipleObjects(2, waits.data(), FALSE, msUntil(deadline));
        if (w == WAIT_OBJECT_0) {
          ready = true;
        } else if (!exited && w == WAIT_OBJECT_0 + 1) {
          exited = true;
        } else {
          break;
        }
      }
      if (!ready) {
        // The read owns `ov` and `buf` until it is cancelled and has
        // completed; what it got in the meantime is kept.
        CancelIoEx(rd, &ov);
        DWORD got = 0;
        if (GetOverlappedResult(rd, &ov, &got, TRUE)) res.out.append(buf.data(), got);
        timedOut = !exited;
        break;
      }
    }
    DWORD got = 0;
    if (!GetOverlappedResult(rd, &ov, &got, FALSE)) break;
    // A pipe can deliver zero bytes without being at its end.
    res.out.append(buf.data(), got);
  }
  // The output can end before the child does (it may close its standard
  // output early); the time-out covers both.
  if (!timedOut && !exited && WaitForSingleObject(child->get(), msUntil(deadline)) != WAIT_OBJECT_0)
    timedOut = true;
  if (timedOut) {
    // Exit code 1, so the result reads as a failed run. Termination is
    // asynchronous; a short wait lets the child's files close before the
    // caller goes on, without hanging on a child stuck in the kernel.
    TerminateProcess(child->get(), 1);
    WaitForSingleObject(child->get(), 2000);
    res.err = "exit status 1";
    return res;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child->get(), &code)) {
    res.err = "wait: " + systemText(GetLastError());
    return res;
  }
  if (code != 0) res.err = "exit status " + std::to_string(code);
  return res;
}

std::expected<void, std::string> startDetached(const std::string& program,
                                               const std::vector<std::string>& args, bool hidden,
                                               std::optional<milliseconds> killAfter) {
  fs::path exe = findOnPath(program);
  if (exe.empty()) return std::unexpected(notFound(program));
  auto child = launch(exe, program, args, hidden, nullptr);
  if (!child) return std::unexpected(child.error());
  // Without a kill time there is nothing to wait for: Windows leaves no
  // zombie, and closing the handle does not touch the child.
  if (!killAfter) return {};
  const DWORD wait = clampMs(*killAfter);
  HANDLE h = child->release();
  try {
    std::thread([h, wait] {
      if (WaitForSingleObject(h, wait) == WAIT_TIMEOUT) TerminateProcess(h, 1);
      CloseHandle(h);
    }).detach();
  } catch (const std::system_error& e) {
    // The promised kill cannot be kept without a watcher, so the child
    // is not left running.
    TerminateProcess(h, 1);
    CloseHandle(h);
    return std::unexpected(std::string("watcher thread: ") + e.what());
  }
  return {};
}

// ---- this process ------------------------------------------------------------------

fs::path selfExe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer means the name was cut short.
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

int currentPid() { return static_cast<int>(GetCurrentProcessId()); }

void exitNow(int code) {
  // Not ExitProcess: it kills the other threads wherever they are and then
  // runs every DLL's detach code, which can deadlock on a lock a killed
  // worker held. Terminating the own process stops everything at once.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

bool randomBytes(std::span<std::uint8_t> out) {
  std::size_t off = 0;
  while (off < out.size()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - off, ULONG{1} << 30));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data() + off, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    off += n;
  }
  return true;
}

// ---- environment and standard folders ---------------------------------------

std::string env(const std::string& name) {
  const std::wstring wname = widen(name);
  if (wname.empty()) return {};
  std::wstring buf(256, L'\0');
  // The value can grow between the size query and the read; a few rounds
  // settle it.
  for (int round = 0; round < 4; ++round) {
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating null here
  }
  return {};
}

fs::path standardFolder(const std::string& variable) {
  std::string v = env(variable);
  if (!v.empty()) return fs::path(widen(v));
  // Variable names are case-blind on Windows. An unset one (a trimmed
  // environment) is answered by the shell's own record of the folder.
  if (equalsNoCase(variable, "USERPROFILE")) return knownFolder(FOLDERID_Profile);
  if (equalsNoCase(variable, "LOCALAPPDATA")) return knownFolder(FOLDERID_LocalAppData);
  if (equalsNoCase(variable, "APPDATA")) return knownFolder(FOLDERID_RoamingAppData);
  if (equalsNoCase(variable, "TEMP") || equalsNoCase(variable, "TMP")) return tempFolder();
  return {};
}

fs::path roamingAppData() { return standardFolder("APPDATA"); }

// ---- files ---------------------------------------------------------------------------

bool makeOwnerOnlyDirs(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  OwnerOnlySecurity security(true);
  if (!security.attributes()) return false;
  // Each missing level gets the owner-only DACL, as the parents are ours too.
  // The walk starts at the root, so a drive ("C:") or a share
  // ("\\server\share") is never created.
  fs::path cur = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (!CreateDirectoryW(cur.c_str(), security.attributes()) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
  }
  return fs::is_directory(dir, ec);
}

std::expected<void, std::string> writeFileAtomic(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += L"." + uniqueTag() + L".tmp";
  // The file gets its owner-only DACL at creation, and a rename on the same
  // volume keeps it, so the target is never readable by others, not even
  // for a moment.
  OwnerOnlySecurity security(false);
  if (!security.attributes())
    return std::unexpected("open " + u8(tmp) + ": " + systemText(security.error()));
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return std::unexpected("open " + u8(tmp) + ": " + systemText(GetLastError()));
  auto fail = [&](const char* what, const fs::path& p, DWORD e) {
    f.reset();
    DeleteFileW(tmp.c_str());
    return std::unexpected(std::string(what) + " " + u8(p) + ": " + systemText(e));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, DWORD{1} << 30));
    DWORD wrote = 0;
    if (!WriteFile(f.get(), data.data() + off, chunk, &wrote, nullptr))
      return fail("write", tmp, GetLastError());
    if (wrote == 0) return fail("write", tmp, ERROR_WRITE_FAULT);
    off += wrote;
  }
  if (!FlushFileBuffers(f.get())) return fail("write", tmp, GetLastError());
  if (!CloseHandle(f.release())) return fail("write", tmp, GetLastError());
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail("rename", path, GetLastError());
  return {};
}

std::optional<std::string> readFile(const fs::path& path) {
  // Sharing delete as well as write, unlike the C run time's open: a reader
  // holding the file must not make writeFileAtomic's replace of it fail.
  Handle f(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f) return std::nullopt;
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30))
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return std::nullopt;
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

// ---- time ------------------------------------------------------------------------------

long utcOffsetSeconds(std::time_t t) { return toLocal(t).offset; }

std::tm localTime(std::time_t t) { return toLocal(t).tm; }

// ---- per-user data protection ---------------------------------------------------------

// DPAPI ties the bytes to the user's logon secret, so no key file is kept and
// `keyDir` is not used.
std::expected<std::string, std::string> protectForUser(std::string_view plain, const fs::path&) {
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

std::expected<std::string, std::string> unprotectForUser(std::string_view blob, const fs::path&) {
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

// ---- app window -------------------------------------------------------------------------

int driveType(const std::string& root) {
  std::wstring w = widen(root);
  if (w.empty() || w.find(L'\0') != std::wstring::npos) return 0;
  // Looked up by name at run time rather than through the import table.
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  if (k32 == nullptr) k32 = LoadLibraryW(L"kernel32.dll");
  if (k32 == nullptr) return 0;
  using Fn = UINT(WINAPI*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k32, "GetDriveTypeW")));
  if (fn == nullptr) return 0;
  return static_cast<int>(fn(w.c_str()));
}

std::vector<fs::path> appModeBrowsers() {
  static const std::wstring kEdge = L"Microsoft\\Edge\\Application\\msedge.exe";
  static const std::wstring kChrome = L"Google\\Chrome\\Application\\chrome.exe";
  const std::pair<const char*, const std::wstring*> candidates[] = {
      {"ProgramFiles(x86)", &kEdge},   {"ProgramFiles", &kEdge}, {"ProgramFiles(x86)", &kChrome},
      {"ProgramFiles", &kChrome},      {"LocalAppData", &kChrome},
  };
  std::vector<fs::path> out;
  for (const auto& [variable, tail] : candidates) {
    const std::string base = env(variable);
    if (!base.empty()) out.push_back(fs::path(widen(base)) / *tail);
  }
  return out;
}

void openAppWindow(const std::string& url) {
  for (const auto& browser : appModeBrowsers()) {
    if (!isFile(browser)) continue;
    // Started by its full path, not looked up, and not watched: the browser
    // outlives this call and may outlive the program.
    if (launch(browser, u8(browser), {"--app=" + url, "--window-size=1180,780"}, true, nullptr))
      return;
  }
  (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url}, false, std::nullopt);
}

}  // namespace kes::platform
