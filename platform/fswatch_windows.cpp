// Windows side of the tree watch: one ReadDirectoryChangesW call over the
// whole tree at a time, overlapped, with one 256 KiB buffer; each wait also
// waits for the stop event, so a stop that arrives between two calls is seen
// before the next one.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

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
  // Manual-reset: once set it stays set, for every later wait of run().
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stopped{false};
  std::atomic<bool> armed{false};
  ~Impl() {
    if (stopEvent) CloseHandle(stopEvent);
  }
};

TreeWatch::TreeWatch(fs::path root, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->hooks = std::move(hooks);
}

TreeWatch::~TreeWatch() = default;

void TreeWatch::stop() {
  impl_->stopped = true;
  if (impl_->stopEvent) SetEvent(impl_->stopEvent);
}

bool TreeWatch::armed() const { return impl_->armed; }
std::size_t TreeWatch::watchedDirs() const { return impl_->armed ? 1 : 0; }
bool TreeWatch::limitReached() const { return false; }

std::string TreeWatch::run() {
  Impl& m = *impl_;
  if (!m.stopEvent) return errorText("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  if (m.stopped) return {};
  HANDLE h = CreateFileW(m.root.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errorText("CreateFileW", GetLastError());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return errorText("CreateEventW", e);
  }
  auto finish = [&m, h, done](std::string err) {
    m.armed = false;
    CloseHandle(done);
    CloseHandle(h);
    return m.stopped ? std::string() : err;
  };
  m.armed = true;

  // DWORD elements keep the records aligned as the call requires.
  std::vector<DWORD> buf(kBufferBytes / sizeof(DWORD));
  const HANDLE waits[2] = {m.stopEvent, done};
  for (;;) {
    if (m.stopped) return finish({});
    OVERLAPPED ov{};
    ov.hEvent = done;
    ResetEvent(done);
    if (!ReadDirectoryChangesW(h, buf.data(), kBufferBytes, TRUE, kFilter, nullptr, &ov, nullptr))
      return finish(errorText("ReadDirectoryChangesW", GetLastError()));
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD got = 0;
    if (w != WAIT_OBJECT_0 + 1) {
      // Stopped (or the wait failed): the call owns `buf` and `ov` until
      // it has been cancelled and has completed.
      const DWORD e = w == WAIT_FAILED ? GetLastError() : 0;
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &got, TRUE);
      return finish(e ? errorText("WaitForMultipleObjects", e) : std::string());
    }
    if (!GetOverlappedResult(h, &ov, &got, FALSE)) {
      const DWORD e = GetLastError();
      // A lost batch (the system's queue overflowed) does not end the watch.
      if (e == ERROR_NOTIFY_ENUM_DIR) continue;
      return finish(errorText("ReadDirectoryChangesW", e));
    }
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
