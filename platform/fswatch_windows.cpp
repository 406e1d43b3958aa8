// Windows side of the tree watch: one ReadDirectoryChangesW call over the
// whole tree, synchronous, with one 256 KiB buffer.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <mutex>

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kBufferBytes = 262144;
// FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE
constexpr DWORD kFilter = 0x19;

std::string errorText(const char* what, DWORD code) {
  return std::string(what) + ": error " + std::to_string(code);
}

}  // namespace

struct TreeWatch::Impl {
  fs::path root;
  Hooks hooks;
  std::mutex mu;  // guards handle and stopped against stop() from another thread
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool stopped = false;
  std::atomic<bool> armed{false};
};

TreeWatch::TreeWatch(fs::path root, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->hooks = std::move(hooks);
}

TreeWatch::~TreeWatch() = default;

void TreeWatch::stop() {
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;
  // Ends the synchronous change call that run() is blocked in.
  if (impl_->handle != INVALID_HANDLE_VALUE) CancelIoEx(impl_->handle, nullptr);
}

bool TreeWatch::armed() const { return impl_->armed; }
std::size_t TreeWatch::watchedDirs() const { return impl_->armed ? 1 : 0; }
bool TreeWatch::limitReached() const { return false; }

std::string TreeWatch::run() {
  Impl& m = *impl_;
  HANDLE h = CreateFileW(m.root.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorText("CreateFileW", GetLastError());
  {
    std::lock_guard lk(m.mu);
    if (m.stopped) {
      CloseHandle(h);
      return {};
    }
    m.handle = h;
  }
  auto finish = [&m, h](std::string err) {
    std::lock_guard lk(m.mu);
    m.handle = INVALID_HANDLE_VALUE;
    m.armed = false;
    CloseHandle(h);
    return m.stopped ? std::string() : err;
  };
  m.armed = true;

  // DWORD elements keep the records aligned as the call requires.
  std::vector<DWORD> buf(kBufferBytes / sizeof(DWORD));
  for (;;) {
    DWORD got = 0;
    if (!ReadDirectoryChangesW(h, buf.data(), kBufferBytes, TRUE, kFilter, &got, nullptr,
                               nullptr))
      return finish(errorText("ReadDirectoryChangesW", GetLastError()));
    // Zero bytes: the buffer overflowed and this batch is lost.
    if (got == 0) continue;
    const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
    DWORD off = 0;
    for (;;) {
      if (off + sizeof(FILE_NOTIFY_INFORMATION) > got) break;
      const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      const DWORD action = rec->Action;
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
          action == FILE_ACTION_RENAMED_NEW_NAME) {
        std::wstring name(rec->FileName, rec->FileNameLength / sizeof(WCHAR));
        if (m.hooks.onFile) m.hooks.onFile(m.root / name);
      }
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
  }
}

}  // namespace kes::platform
