// Windows child processes: CreateProcessW with an overlapped output pipe,
// hidden windows, the time-out over the child's whole tree (a job object),
// and the app window.
#include "platform/common_windows.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace win;

namespace {

// How long output from a child's own children is still read once the child
// has ended.
constexpr DWORD kGraceMs = 200;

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

// A job object for one child and everything it starts. With `killOnClose`
// the system ends every process still in it when its last handle closes, so
// nothing outlives the caller's handle even if the caller itself dies.
// Null when the system refuses one.
Handle childJob(bool killOnClose) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job || !killOnClose) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    job.reset();
  return job;
}

// Starts `exe` with the command line made of `argv0` and `args`, and returns
// the process handle. Hidden: start-up window hidden, CREATE_NO_WINDOW,
// standard input and error on NUL, standard output on `out` (NUL when null),
// and the child inherits exactly those handles, so a browser or tool never
// holds the listener or another child's pipe. Not hidden: a plain start that
// inherits nothing. With a `job`, the child is put into it before it runs a
// single instruction (started suspended), so whatever it starts is in the
// job too; a child the system will not put into a job runs without one.
std::expected<Handle, Error> launch(const fs::path& exe, const std::string& argv0,
                                          const std::vector<std::string>& args, bool hidden,
                                          HANDLE out, HANDLE job = nullptr) {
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
  const DWORD suspended = job ? CREATE_SUSPENDED : 0;
  if (!hidden) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, suspended, nullptr,
                        nullptr, &si, &pi))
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
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | suspended, nullptr,
                        nullptr, &si.StartupInfo, &pi))
      return startError(GetLastError());
  }
  if (job) {
    (void)AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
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
std::expected<OutputPipe, Error> outputPipe() {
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
  // Everything the child starts is in its job; the job's handle closes when
  // this call returns, and the system then ends whatever is still in it (a
  // grandchild still holding the output, or the whole tree at the time-out),
  // as the child's own process group is ended elsewhere.
  Handle job = childJob(true);
  auto child = launch(exe, program, args, true, pipe->write.get(), job.get());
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
    // Exit code 1, so the result reads as a failed run; the whole tree at
    // once when the child is in its job. Termination is asynchronous; a
    // short wait lets the child's files close before the caller goes on,
    // without hanging on a child stuck in the kernel.
    if (job) TerminateJobObject(job.get(), 1);
    TerminateProcess(child->get(), 1);
    WaitForSingleObject(child->get(), 2000);
    res.err = Error::exited(1);
    return res;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child->get(), &code)) {
    res.err = "wait: " + systemText(GetLastError());
    return res;
  }
  if (code != 0) res.err = Error::exited(static_cast<long long>(code));
  return res;
}

std::expected<void, Error> startDetached(const std::string& program,
                                               const std::vector<std::string>& args, bool hidden,
                                               std::optional<milliseconds> killAfter) {
  fs::path exe = findOnPath(program);
  if (exe.empty()) return std::unexpected(notFound(program));
  // With a kill time, the child's tree is in a job that the kill ends as a
  // whole; a child that ends in time may leave what it started running.
  Handle job = killAfter ? childJob(false) : Handle();
  auto child = launch(exe, program, args, hidden, nullptr, job.get());
  if (!child) return std::unexpected(child.error());
  // Without a kill time there is nothing to wait for: Windows leaves no
  // zombie, and closing the handle does not touch the child.
  if (!killAfter) return {};
  const DWORD wait = clampMs(*killAfter);
  HANDLE h = child->release();
  HANDLE j = job.release();
  auto kill = [h, j] {
    if (j) TerminateJobObject(j, 1);
    TerminateProcess(h, 1);
  };
  auto close = [h, j] {
    if (j) CloseHandle(j);
    CloseHandle(h);
  };
  try {
    std::thread([h, wait, kill, close] {
      if (WaitForSingleObject(h, wait) == WAIT_TIMEOUT) kill();
      close();
    }).detach();
  } catch (const std::system_error& e) {
    // The promised kill cannot be kept without a watcher, so the child
    // is not left running.
    kill();
    close();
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


// ---- app window ------------------------------------------------------------------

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
