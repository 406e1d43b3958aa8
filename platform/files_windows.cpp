// Windows files: owner-only folders and files, atomic replace, reads that
// do not block a replace, and drive types.
#include "platform/common_windows.h"
#include "platform/filelook.h"
#include "platform/filesync.h"
#include "platform/folder.h"
#include "platform/filetime.h"
#include "platform/platform.h"

#include <algorithm>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

// ---- files ---------------------------------------------------------------------------

namespace {

// The entries of `dir`; `failed`, when given, tells whether the listing
// ended on an error rather than at its end.
std::optional<std::vector<DirEntry>> listEntries(const fs::path& dir, bool* failed) {
  WIN32_FIND_DATAW fd{};
  const fs::path pattern = dir / L"*";
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty folder still lists; a missing or refused one does not.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return std::nullopt;
  }
  std::vector<DirEntry> out;
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
    DirEntry e;
    e.name = n;
    // A reparse point (link, junction) is never taken for what it leads to.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) e.type = DirEntry::Type::Link;
    else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) e.type = DirEntry::Type::Dir;
    else e.type = DirEntry::Type::File;
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  if (failed) *failed = GetLastError() != ERROR_NO_MORE_FILES;
  FindClose(h);
  return out;
}

}  // namespace

std::optional<std::vector<DirEntry>> listDir(const fs::path& dir) { return listEntries(dir, nullptr); }

// Windows keeps every look by the whole path: the listing already comes
// without a look of its own per entry.
std::optional<std::vector<DirEntry>> Folder::listing(bool* failed) { return listEntries(dir_, failed); }

bool Folder::fileStartsWith(const fs::path::string_type& name, DirEntry::Type, std::uint64_t minSize,
                            std::uint64_t maxSize, std::string_view head) {
  return platform::fileStartsWith(dir_ / name, minSize, maxSize, head);
}

std::optional<FileLook> Folder::lookFile(const fs::path::string_type& name) {
  return platform::lookFile(dir_ / name);
}

void Folder::release() {}

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
  // No access asked beyond attributes: a file another program holds open
  // for writing is still looked at, and the reparse point itself is
  // opened, never what it leads to.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return win::identityOf(info);
}

std::optional<FileIdentity> win::identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  FileIdentity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.mtime = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                       info.ftLastWriteTime.dwLowDateTime);
  id.volume = info.dwVolumeSerialNumber;
  id.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

std::optional<FileLook> lookFile(const fs::path& path) {
  std::error_code ec;
  // file_size fails for a folder and for anything else that is not a
  // regular file.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  FileLook l;
  l.size = size;
  l.mtime = static_cast<std::int64_t>(mtime.time_since_epoch().count());
  return l;
}

std::chrono::nanoseconds sinceWritten(const FileIdentity& id) {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  const auto now = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Both in the file system's units of 100 ns.
  return std::chrono::nanoseconds((now - id.mtime) * 100);
}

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

std::expected<void, Error> writeFileAtomic(const fs::path& path, std::string_view data) {
  return writeFileAtomic(path, data, Sync::disk);
}

namespace {

// Writes all of `data` to the open file: 0, or the system's error code.
DWORD writeWhole(HANDLE f, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, DWORD{1} << 30));
    DWORD wrote = 0;
    if (!WriteFile(f, data.data() + off, chunk, &wrote, nullptr)) return GetLastError();
    if (wrote == 0) return ERROR_WRITE_FAULT;
    off += wrote;
  }
  return 0;
}

// Creates `path`, where nothing may be yet, holding `data`, flushed to the
// disk when `flush` says; on failure nothing is left there. The file gets
// its owner-only DACL at creation, and a rename on the same volume keeps
// it, so it is never readable by others, not even for a moment.
Status createWith(const fs::path& path, std::string_view data, bool flush) {
  OwnerOnlySecurity security(false);
  if (!security.attributes()) return std::unexpected("open " + u8(path) + ": " + systemText(security.error()));
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return std::unexpected("open " + u8(path) + ": " + systemText(GetLastError()));
  DWORD e = writeWhole(f.get(), data);
  if (e == 0 && flush && !FlushFileBuffers(f.get())) e = GetLastError();
  if (e == 0 && !CloseHandle(f.release())) e = GetLastError();
  if (e != 0) {
    f.reset();
    DeleteFileW(path.c_str());
    return std::unexpected("write " + u8(path) + ": " + systemText(e));
  }
  return {};
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, Sync sync) {
  fs::path tmp = path;
  tmp += L"." + uniqueTag() + L".tmp";
  if (auto made = createWith(tmp, data, sync == Sync::disk); !made) return made;
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (sync == Sync::disk ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), how)) {
    const DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return std::unexpected("rename " + u8(path) + ": " + systemText(e));
  }
  return {};
}

Status writeNewFile(const fs::path& path, std::string_view data) { return createWith(path, data, true); }

Status syncToDisk(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return std::unexpected(Error("open " + u8(path) + ": " + systemText(GetLastError())));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  // FlushFileBuffers needs a handle with write access.
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f) return std::unexpected(Error("open " + u8(path) + ": " + systemText(GetLastError())));
  if (!FlushFileBuffers(f.get()))
    return std::unexpected(Error("sync " + u8(path) + ": " + systemText(GetLastError())));
  return {};
}

std::expected<std::string, Error> readFile(const fs::path& path) {
  // Sharing delete as well as write, unlike the C run time's open: a reader
  // holding the file must not make writeFileAtomic's replace of it fail.
  Handle f(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f) return std::unexpected(Error("open " + u8(path) + ": " + systemText(GetLastError())));
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.get(), &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30))
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return std::unexpected(Error("read " + u8(path) + ": " + systemText(GetLastError())));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}


// ---- drives ----------------------------------------------------------------------------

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


}  // namespace kes::platform
namespace kes::platform {

std::vector<std::string> removableDrives() {
  std::vector<std::string> out;
  for (char l = 'D'; l <= 'Z'; ++l) {
    const std::string root = std::string(1, l) + ":\\";
    if (driveType(root) != DRIVE_REMOVABLE) continue;
    // An empty card reader is a removable drive with no volume to look up.
    const std::wstring w = widen(root);
    const UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
    const BOOL present = GetVolumeInformationW(w.c_str(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0);
    SetErrorMode(old);
    if (present) out.push_back(root);
  }
  return out;
}

}  // namespace kes::platform
