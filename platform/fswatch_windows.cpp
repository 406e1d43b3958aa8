// Windows side of the tree watch: one ReadDirectoryChangesW call over the
// whole tree at a time, overlapped, with one 256 KiB buffer; each wait also
// waits for the stop event, so a stop that arrives between two calls is seen
// before the next one. A folder that appears in the tree has its files
// reported too: the system names only the folder.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kBufferBytes = 262144;
// FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
// FILE_NOTIFY_CHANGE_LAST_WRITE: folder names too, so a folder moved in is seen.
constexpr DWORD kFilter = 0x1b;

// Bounds of the walk of one folder that appeared: entries looked at, and
// folder depth below it.
constexpr std::size_t kWalkEntries = 20000;
constexpr std::size_t kWalkDepth = 32;

std::string errorText(const char* what, DWORD code) {
  return std::string(what) + ": error " + std::to_string(code);
}

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Reports every file below `top`, a folder just created in the tree or moved
// into it. A folder moved in from outside the tree (or out of an excluded
// place) may hold files that were written before and never reported; the
// system's change record names only the folder. Links and junctions are
// not followed, folders that `enterDir` refuses are not entered, and the
// walk is bounded, so a huge or looping tree costs a bounded pause of the
// watch (its changes meanwhile wait in the system's buffer).
void reportContents(const fs::path& top, const TreeWatch::Hooks& hooks,
                    const std::atomic<bool>& stopped) {
  std::vector<std::pair<fs::path, std::size_t>> todo{{top, 0}};
  std::size_t seen = 0;
  while (!todo.empty() && seen < kWalkEntries && !stopped) {
    auto [dir, depth] = std::move(todo.back());
    todo.pop_back();
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &fd,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring_view name(fd.cFileName);
      if (name == L"." || name == L"..") continue;
      if (++seen > kWalkEntries) break;
      if (isLink(fd.dwFileAttributes)) continue;
      fs::path p = dir / fd.cFileName;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (depth + 1 < kWalkDepth && (!hooks.enterDir || hooks.enterDir(p)))
          todo.emplace_back(std::move(p), depth + 1);
      } else if (hooks.onFile) {
        hooks.onFile(p);
      }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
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
    // The old name of a rename inside the tree comes just before its new one.
    fs::path renamedFrom;
    for (;;) {
      if (off + sizeof(FILE_NOTIFY_INFORMATION) > got) break;
      const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      const DWORD action = rec->Action;
      fs::path p = m.root / std::wstring(rec->FileName, rec->FileNameLength / sizeof(WCHAR));
      if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
          action == FILE_ACTION_RENAMED_NEW_NAME) {
        const DWORD attributes =
            action == FILE_ACTION_MODIFIED ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(p.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
          // A folder renamed inside the tree brings nothing new, unless it
          // comes out of a place whose files were never looked at.
          const bool within = action == FILE_ACTION_RENAMED_NEW_NAME && !renamedFrom.empty() &&
                              (!m.hooks.enterDir || m.hooks.enterDir(renamedFrom));
          if (!within && !isLink(attributes) && (!m.hooks.enterDir || m.hooks.enterDir(p)))
            reportContents(p, m.hooks, m.stopped);
        } else if (m.hooks.onFile) {
          m.hooks.onFile(p);
        }
      }
      if (action == FILE_ACTION_RENAMED_OLD_NAME)
        renamedFrom = std::move(p);
      else
        renamedFrom.clear();
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
  }
}

}  // namespace kes::platform
