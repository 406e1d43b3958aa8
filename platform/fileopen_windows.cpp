// Opening files for reading on Windows: a reparse point in the last path
// element is opened as itself (never followed) and refused; only handles of
// disk files that are not folders are accepted.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>

#include "platform/common_windows.h"
#include "platform/folder.h"
#include "platform/platform.h"

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

// The system's own text for an error code, in UTF-8, without the line end.
std::string sysText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    std::wstring w(buf, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    auto u = fs::path(w).u8string();
    out.assign(reinterpret_cast<const char*>(u.data()), u.size());
  }
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "error " + std::to_string(err);
  return out;
}

HANDLE h(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

}  // namespace

std::expected<InputFile, OpenError> InputFile::open(const fs::path& path) {
  InputFile f;
  f.name_ = utf8(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of
  // its target; FILE_FLAG_BACKUP_SEMANTICS lets a folder open so that it can
  // be refused below with a clear text. Others may keep writing and deleting.
  HANDLE fh = CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                              FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr);
  if (fh == INVALID_HANDLE_VALUE) return std::unexpected(OpenError{OpenError::Kind::System, "open " + f.name_ + ": " + sysText(GetLastError())});
  f.handle_ = reinterpret_cast<std::intptr_t>(fh);
  // Named pipes, consoles and devices are not disk files.
  if (GetFileType(fh) != FILE_TYPE_DISK) return std::unexpected(OpenError{OpenError::Kind::NotRegular, "open " + f.name_ + ": not a regular file"});
  // Attributes and size only. (GetFileInformationByHandle also asks for the
  // volume's serial number, which costs milliseconds per file under Wine.)
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(fh, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(fh, FileStandardInfo, &standard, sizeof standard))
    return std::unexpected(OpenError{OpenError::Kind::System, "stat " + f.name_ + ": " + sysText(GetLastError())});
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(OpenError{OpenError::Kind::Link, "open " + f.name_ + ": is a symbolic link"});
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || standard.Directory)
    return std::unexpected(OpenError{OpenError::Kind::NotRegular, "open " + f.name_ + ": not a regular file"});
  f.size_ = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return f;
}

// By the whole path, as every look at a walked folder's files on Windows.
std::expected<InputFile, OpenError> Folder::openFile(const fs::path::string_type& name) {
  return InputFile::open(dir_ / name);
}

bool fileStartsWith(const fs::path& path, std::uint64_t minSize, std::uint64_t maxSize,
                    std::string_view head) {
  auto in = InputFile::open(path);
  if (!in || in->size() < minSize || in->size() > maxSize || in->size() < head.size()) return false;
  std::uint8_t buf[16] = {};
  const std::size_t want = std::min(head.size(), sizeof buf);
  auto got = in->readAt(0, std::span(buf, want));
  return got && *got == want && std::string_view(reinterpret_cast<const char*>(buf), want) == head;
}

std::optional<FileIdentity> InputFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h(handle_), &info)) return std::nullopt;
  return win::identityOf(info);
}

InputFile::InputFile(InputFile&& o) noexcept
    : handle_(o.handle_), size_(o.size_), mode_(o.mode_), opened_(o.opened_), name_(std::move(o.name_)) {
  o.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) CloseHandle(h(handle_));
    handle_ = o.handle_;
    size_ = o.size_;
    mode_ = o.mode_;
    opened_ = o.opened_;
    name_ = std::move(o.name_);
    o.handle_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(h(handle_));
}

std::expected<std::size_t, Error> InputFile::read(std::span<std::uint8_t> out) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(h(handle_), out.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected("read " + name_ + ": " + sysText(err));
  }
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, Error> InputFile::readAt(std::uint64_t offset,
                                                          std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED ov{};
    const std::uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h(handle_), out.data() + done, want, &got, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return std::unexpected("read " + name_ + ": " + sysText(err));
    }
    if (got == 0) break;
    done += got;
    // As on Linux: a read that reaches the size at open is the end.
    if (offset + done >= size_) break;
  }
  return done;
}

}  // namespace kes::platform
