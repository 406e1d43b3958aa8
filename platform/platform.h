// The one neutral interface between the program and the operating system.
// Everything that differs between Windows and Linux sits behind these
// declarations; each facility has a *_windows.cpp and a *_posix.cpp file
// (process_, files_, paths_, clock_, crypto_, keyprotect_, https_, fswatch_,
// net_).
// No header that other folders include pulls in a system header.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <array>
#include <vector>

#include "platform/error.h"

namespace kes::platform {

// True on the Windows build; used only where a behaviour differs by one line.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// ---- child processes -------------------------------------------------------

// Result of a hidden child process: what it wrote to standard output
// (also when it failed: several callers read it anyway), and its failure,
// absent when the child ended with code 0: Error::exited with the child's
// code, or a start failure naming the cause.
struct ChildResult {
  std::string out;
  std::optional<Error> err;
};

// Runs `program` (looked up on the search path, with the usual executable
// extensions on Windows) with `args`, hidden, standard input and error on
// the null device, standard output captured. When `timeout` passes first the
// child is terminated and reported as ended with code 1.
ChildResult runHidden(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout);

// Starts `program` without waiting for it. `hidden` asks for no window
// (hideWindow attributes and CREATE_NO_WINDOW on Windows). When `killAfter`
// is set, a watcher kills the child if it is still running after that long.
// Returns the start failure's text on failure.
std::expected<void, Error> startDetached(
    const std::string& program, const std::vector<std::string>& args,
    bool hidden, std::optional<std::chrono::milliseconds> killAfter);

// Finds `program` on the search path; empty when it is not there.
std::filesystem::path findOnPath(const std::string& program);

// Joins arguments into one Windows command line by the rules the C run time
// reverses when it splits a command line. Pure; used by the Windows build
// and checked by the tests everywhere.
std::string windowsCommandLine(const std::vector<std::string>& args);

// Splits a Windows command line the way the C run time does (for tests and
// for checking windowsCommandLine round trips).
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// ---- this process ----------------------------------------------------------

std::filesystem::path selfExe();
int currentPid();
// Ends the process at once with `code`: no destructors, no atexit handlers,
// because workers are still running and are never stopped one by one.
[[noreturn]] void exitNow(int code);

// The program's arguments as UTF-8, the program's own name first. Windows
// reads them from the wide command line (argv there is in the ANSI code
// page and loses what it cannot hold); POSIX takes argv as it is.
std::vector<std::string> programArgs(int argc, char** argv);

// ---- hashing and random bytes ---------------------------------------------

// Fills `out` from the system's cryptographic random source.
bool randomBytes(std::span<std::uint8_t> out);

// SHA-256 over data given in pieces (CNG on Windows, OpenSSL on Linux).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False once the system's hash has failed; later calls do nothing.
  bool update(std::span<const std::uint8_t> data);
  // The digest; nothing when any step failed. Call once.
  std::optional<std::array<std::uint8_t, 32>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- paths as UTF-8 ----------------------------------------------------------

// Path names as text. Every record, answer and page carries a path as
// well-formed UTF-8, but a file system allows names that are not: any bytes
// but '/' and NUL on Linux, unpaired UTF-16 surrogates on Windows. utf8()
// escapes what is not Unicode reversibly and fsPath() undoes it, so
// fsPath(utf8(p)) is p exactly, on both systems:
//  - Linux: a well-formed UTF-8 sequence is kept as it is; every other byte
//    b (a byte that starts no well-formed sequence: a stray continuation
//    byte, a cut or overlong sequence, an encoded surrogate, 0xF8..0xFF)
//    becomes the private-use code point U+F700 + b, which lies in
//    U+F780..U+F7FF because such bytes are all 0x80 or above;
//  - Windows: an unpaired surrogate unit is first written as the three
//    bytes its code point would take in UTF-8 (ED A0..BF 80..BF), and those
//    three bytes, not being UTF-8, are each escaped the same way (U+D800
//    alone becomes U+F7ED U+F7A0 U+F780);
//  - on both, a real U+F780..U+F7FF in a name is written as its own three
//    bytes, each escaped, so it is never mistaken for an escaped byte.
// fsPath turns every U+F780..U+F7FF back into its byte and keeps everything
// else; bytes in the text that are not UTF-8 at all (no utf8() made them)
// are kept on Linux and become U+FFFD on Windows. Names that are valid
// Unicode without those 128 code points read the same either way.

// The path named by such text (UTF-16 on Windows, bytes on Linux). Never
// throws.
std::filesystem::path fsPath(std::string_view utf8);
// The same path's text in the system's own form, fsPath(utf8).native()
// without a path object made (which splits the text into its elements).
std::filesystem::path::string_type nativeText(std::string_view utf8);
// A path as such text. Never throws (path::string() and u8string() can on
// Windows).
std::string utf8(const std::filesystem::path& p);

// The two directions of each system's escape, pure, so the tests check
// both systems' forms everywhere.
std::string pathTextFromBytes(std::string_view bytes);
std::string pathBytesFromText(std::string_view text);
std::string pathTextFromUtf16(std::u16string_view units);
std::u16string pathUtf16FromText(std::string_view text);

// ---- environment and standard folders -------------------------------------

// The raw value of an environment variable; empty when unset.
std::string env(const std::string& name);

// A Windows standard-folder variable. A set variable is always used as it
// is; on Linux an unset one falls back to its counterpart (USERPROFILE ->
// $HOME, LOCALAPPDATA -> XDG data home, APPDATA -> XDG config home, TEMP ->
// $TMPDIR or /tmp). Empty when there is none.
std::filesystem::path standardFolder(const std::string& variable);

// The user's roaming application-data folder ("APPDATA" and its fallback).
std::filesystem::path roamingAppData();

// Where Linux programs keep their per-user settings: $XDG_CONFIG_HOME, else
// ~/.config, whatever APPDATA says. Empty on Windows and without a home.
std::filesystem::path xdgConfigHome();
// The user's home folder as Linux names it ($HOME); empty on Windows.
std::filesystem::path homeDir();
// Where Linux programs keep their per-user data: $XDG_DATA_HOME, else
// ~/.local/share, whatever LOCALAPPDATA says. Empty on Windows and without
// a home.
std::filesystem::path xdgDataHome();

// The desktop folder the user sees. The Windows rule (used on Windows, and
// on Linux whenever USERPROFILE is set): the first of profile\Desktop and
// profile\OneDrive\Desktop that is a folder, else the profile itself. On
// Linux without USERPROFILE: XDG_DESKTOP_DIR of the config home's
// user-dirs.dirs when it is a folder, else ~/Desktop when it is one, else
// the home. "." when no profile or home is known.
std::filesystem::path desktopDir();

// The desktop folder named by user-dirs.dirs text (XDG_DESKTOP_DIR="..."
// with $HOME expanded, the last assignment winning); nothing when the text
// names none or names a relative path. Pure.
std::optional<std::filesystem::path> userDirsDesktop(std::string_view text,
                                                     const std::filesystem::path& home);

// ---- files -----------------------------------------------------------------

// Creates `dir` with its parents, owner-only (0700 on POSIX). Failures are
// reported but callers usually ignore them.
bool makeOwnerOnlyDirs(const std::filesystem::path& dir);

// Writes `data` to `path` whole and atomically: a temporary file beside it
// with owner-only permissions, flushed, then renamed over `path`.
std::expected<void, Error> writeFileAtomic(const std::filesystem::path& path,
                                                 std::string_view data);

// Writes one of the program's state files whole and atomically (as
// writeFileAtomic), first creating its folder owner-only, so a folder
// removed while the program runs is made again by the next write.
std::expected<void, Error> writeStateFile(const std::filesystem::path& path,
                                                std::string_view data);

// Moves a state file that cannot be read or decoded out of the way before
// anything overwrites it: renamed beside itself with the local time,
// "history.json" becoming "history.json.damaged-20261215-211530" (with
// "-2", "-3", ... after a copy set aside in the same second), as the
// quarantine names its damaged index. Returns the new path.
std::expected<std::filesystem::path, Error> setAside(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The time stamp setAside puts into the name: "20261215-211530".
std::string setAsideStamp(std::chrono::system_clock::time_point t);

// Reads a whole file.
std::expected<std::string, Error> readFile(const std::filesystem::path& path);

// One entry of a folder listing.
struct DirEntry {
  enum class Type { File, Dir, Link, Other, Unknown };
  std::filesystem::path::string_type name;  // the last element, in the system's own form
  Type type = Type::Unknown;
};
// The entries of `dir` ("." and ".." left out), in the system's order, each
// with the type the listing itself gives (an lstat of the entry where it
// gives none; Unknown when that fails too). Nothing when the folder cannot
// be opened; an error part way ends the list there.
std::optional<std::vector<DirEntry>> listDir(const std::filesystem::path& dir);

// Whether `path` is a regular file (no link followed, no blocking open)
// whose size is within [minSize, maxSize] and whose first bytes are `head`:
// one open, the size and type from the open file, one short read.
bool fileStartsWith(const std::filesystem::path& path, std::uint64_t minSize, std::uint64_t maxSize,
                    std::string_view head);

// What tells one version of a file from another without reading it: its
// size, its modification time at the system's full precision (nanoseconds
// since 1970 on Linux, 100-nanosecond FILETIME units on Windows) and where
// it lies (device and inode on Linux; the volume's serial number and the
// file ID on Windows), so a file put in another's place with the same size
// and time is still another file.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint64_t volume = 0;
  std::uint64_t id = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of a regular file, links not followed; nothing for a link,
// a folder, anything else that is not a regular file, or on failure.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// A file opened for reading that is known to be a regular file. The open
// never follows a link in the last path element (symbolic links on Linux,
// reparse points on Windows) and never blocks: a FIFO or device put in the
// file's place between any earlier look and the open is refused, because
// the type is taken from the open handle itself.
// Why InputFile::open refused: `text` reads "open PATH: <the system's own
// message>", "open PATH: not a regular file" or "open PATH: is a symbolic link".
struct OpenError {
  enum class Kind { System, NotRegular, Link };
  Kind kind = Kind::System;
  std::string text;
};

class InputFile {
 public:
  static std::expected<InputFile, OpenError> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The size at open, from the open handle.
  std::uint64_t size() const { return size_; }
  // Reads the next bytes into `out`; 0 at the end. The system's error text on failure.
  std::expected<std::size_t, Error> read(std::span<std::uint8_t> out);
  // Reads at `offset` without moving the position; fewer bytes only at the
  // end: where the file ends now, or a read that reaches the size the file
  // had at open. A file grown since may give bytes past that size, but it
  // is not asked again for more (its identity after the read tells that it
  // changed).
  std::expected<std::size_t, Error> readAt(std::uint64_t offset, std::span<std::uint8_t> out);
  // Reads up to `limit` bytes from the start.
  std::expected<std::string, Error> readAll(std::uint64_t limit);
  // The Unix permission bits of the open file (0 on Windows).
  unsigned mode() const { return mode_; }
  // The identity of the open file itself, as fileIdentity gives it for a
  // path, without the path being looked up again; nothing on failure.
  std::optional<FileIdentity> identity() const;
  // The identity the file had when it was opened: kept from the open where
  // it already learns it (Linux), else asked as identity() does (Windows,
  // whose open asks only for the attributes and the size).
  std::optional<FileIdentity> identityAtOpen() const { return opened_ ? opened_ : identity(); }

 private:
  friend class Folder;
  InputFile() = default;
#ifndef _WIN32
  // open for `name` relative to the open folder `dir` (AT_FDCWD: `name` as
  // it is); `whole` is the path the error texts name.
  static std::expected<InputFile, OpenError> openAt(int dir, const char* name,
                                                    const std::filesystem::path& whole);
#endif
  std::intptr_t handle_ = -1;  // a descriptor on Linux, a HANDLE on Windows
  std::uint64_t size_ = 0;
  unsigned mode_ = 0;
  std::optional<FileIdentity> opened_;  // as identityAtOpen; Linux only
  std::string name_;  // UTF-8, for error texts
};

// ---- time ------------------------------------------------------------------

// Offset of the local zone from UTC at `t`, in seconds east of UTC.
long utcOffsetSeconds(std::time_t t);
// Broken-down local time of `t`.
std::tm localTime(std::time_t t);

// ---- per-user data protection ---------------------------------------------

// Protects `plain` so only the same user can read it back (DPAPI on Windows;
// AES-256-GCM with a per-user key kept in an owner-only file under
// `keyDir` on Linux). Returns the protected bytes.
std::expected<std::string, Error> protectForUser(std::string_view plain,
                                                       const std::filesystem::path& keyDir);
std::expected<std::string, Error> unprotectForUser(std::string_view blob,
                                                         const std::filesystem::path& keyDir);

// ---- drives ----------------------------------------------------------------

// The Windows drive type of a drive root ("C:\\"): the GetDriveTypeW number
// (2 removable, 3 fixed, ...), 0 when the path cannot be converted. On Linux
// the root is a mount point: 2 when its block device is removable, 3 for
// another mounted file system, 1 when nothing is mounted there.
int driveType(const std::string& root);

// One line of /proc/mounts: the device and the mount point, the kernel's
// octal escapes (\040 for a space, \011, \012, \134) undone. Lines with
// fewer than two fields are skipped. Pure.
struct MountEntry {
  std::string device;
  std::string dir;

  bool operator==(const MountEntry&) const = default;
};
std::vector<MountEntry> parseProcMounts(std::string_view text);

// The mount points of `mounts` whose block device is removable, in mount
// order, each once. `sysBlock` is the kernel's block-device folder
// (/sys/block): a disk's own "removable" flag counts, and a partition
// (a folder of its name inside a disk's folder) takes its disk's flag.
std::vector<std::string> removableMounts(const std::vector<MountEntry>& mounts,
                                         const std::filesystem::path& sysBlock);

// The roots of the removable drives that hold a medium: on Windows the
// letters D: to Z: whose drive type is removable and whose volume can be
// looked up ("E:\\"); on Linux the mount points of removable block devices
// and their partitions (from /proc/mounts and /sys/block).
std::vector<std::string> removableDrives();

// ---- running processes -----------------------------------------------------

// One running process: its ID, the executable's file name as the system
// lists it, and the full image path (empty when it cannot be read).
struct Proc {
  int PID = 0;
  std::string Name;
  std::string Path;
};

// Every running process the system lists; empty when the list cannot be
// taken. On Linux the name is the kernel's command name and the path the
// target of the executable link, without a " (deleted)" mark.
std::vector<Proc> listProcs();

// The full image path of a running process; empty when it is gone or may
// not be asked (a protected process, another user's process).
std::string imagePath(int pid);

// Terminates a process at once (exit code 1 on Windows, SIGKILL on Linux);
// the system's error text when it could not be opened or terminated.
std::expected<void, Error> killProc(int pid);

// Why killRunningImage stopped nothing: the process no longer runs that
// image (it ended, or its ID now names another program), or the system
// refused (its error text).
struct KillRefusal {
  bool gone = false;
  std::string text;
};

// Terminates the process only while it still runs exactly `image`. The look
// at the image and the termination go through one handle on the process
// (a pidfd on Linux), so an ID reused in between is never hit.
std::expected<void, KillRefusal> killRunningImage(int pid, std::string_view image);

// ---- network ---------------------------------------------------------------

// One network interface: its name (the adapter's friendly name on Windows),
// whether it is operationally up, and its IPv4 and IPv6 addresses as text.
struct NetInterface {
  std::string Name;
  bool Up = false;
  std::vector<std::string> Addrs;
};

// The machine's interfaces in the system's order (GetAdaptersAddresses on
// Windows, getifaddrs on Linux); the error when they cannot be listed.
std::expected<std::vector<NetInterface>, Error> netInterfaces();

// One socket of the kernel's TCP tables. The state carries the names the
// Windows connection table uses ("Listen", "Established", "SynReceived",
// "TimeWait", ...), so one analysis reads the rows of both systems.
struct TcpSocket {
  std::string Local;
  int LocalPort = 0;
  std::string Remote;
  int RemotePort = 0;
  std::string State;
  std::uint64_t Inode = 0;  // 0 for a connection not yet accepted
  int PID = 0;              // 0 when no process of ours can be seen holding it

  bool operator==(const TcpSocket&) const = default;
};

// The rows of /proc/net/tcp (or, with `v6`, /proc/net/tcp6) text; malformed
// lines are skipped. Pure.
std::vector<TcpSocket> parseKernelTcp(std::string_view text, bool v6);

// An IPv6 address in its short text form ("::1", "fe80::1", "::ffff:1.2.3.4").
std::string ipv6Text(std::span<const std::uint8_t, 16> bytes);

// Packets received and sent since boot, over every interface but loopback.
struct PacketTotals {
  std::uint64_t Recv = 0;
  std::uint64_t Sent = 0;

  bool operator==(const PacketTotals&) const = default;
};
// The totals of /proc/net/dev text; nothing when it lists no interface. Pure.
std::optional<PacketTotals> parseKernelNetDev(std::string_view text);

// The "nameserver" addresses of resolv.conf text, in order. Pure.
std::vector<std::string> parseResolvConf(std::string_view text);

// The kernel's TCP sockets over IPv4 and IPv6. With `owners`, each socket's
// process is found through the socket links under /proc/*/fd (only the
// processes this user may look into). Linux only: on Windows the system's
// tools are asked instead, and this answers "not on this system".
std::expected<std::vector<TcpSocket>, Error> kernelTcpSockets(bool owners);

// The kernel's packet totals (Linux only, as above).
std::expected<PacketTotals, Error> kernelPacketTotals();

// The DNS servers the system's resolver uses and the file they were read
// from: `resolvConf`, or, when that names only the local stub resolver
// 127.0.0.53, the stub's own list of upstream servers (`stubUpstream`).
// Linux only, as above.
struct ResolverServers {
  std::string Source;
  std::vector<std::string> Servers;
};
std::expected<ResolverServers, Error> resolverServers(
    const std::filesystem::path& resolvConf = "/etc/resolv.conf",
    const std::filesystem::path& stubUpstream = "/run/systemd/resolve/resolv.conf");

// ---- app window ------------------------------------------------------------

// Opens `url` as an app window: the first browser found is started with
// "--app=" + url and "--window-size=1180,780"; when none starts, the
// system's default handler opens the address. Never waits, reports nothing.
void openAppWindow(const std::string& url);

// The candidate browsers for the app window, in the order they are tried.
std::vector<std::filesystem::path> appModeBrowsers();

// ---- HTTPS -----------------------------------------------------------------

struct HttpsAnswer {
  int status = 0;
  std::string body;
};

// POSTs `body` to an https:// address and returns the answer, or the
// transport error. The server's certificate is checked against the
// system's trust (WinHTTP on Windows; OpenSSL with the system's CA bundle on
// Linux), or against `caFile` alone when it is given (Linux only; tests).
// `timeout` bounds the whole request, connection to last byte: an answer
// dripped slowly does not extend it.
std::expected<HttpsAnswer, Error> httpsPost(const std::string& url, const std::string& body,
                                                  const std::string& contentType,
                                                  std::chrono::milliseconds timeout,
                                                  const std::string& caFile = {});

// ---- directory-change notifications ---------------------------------------

// Watches a folder tree for files that are added, changed or renamed into
// place. Windows asks for the changes of the whole tree through one handle;
// Linux arms one inotify watch per folder, arms new folders as they appear
// and reports the files found in a new or moved-in folder, which may have
// been written before its watch existed.
class TreeWatch {
 public:
  struct Hooks {
    // Called, on the thread of run(), with the full path of every file that
    // was added, changed or renamed into place.
    std::function<void(const std::filesystem::path&)> onFile;
    // Whether a folder below the root gets a watch (Linux never descends
    // into a refused folder; Windows watches the whole tree regardless).
    std::function<bool(const std::filesystem::path&)> enterDir;
    // While folders are left out at the system's watch limit, how often
    // the watch tries to arm them again (Linux; zero: never).
    std::chrono::milliseconds retryUnarmed{60000};
  };

  TreeWatch(std::filesystem::path root, Hooks hooks);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Arms the watch and delivers changes until the watch fails (its error
  // text) or stop() is called (empty text). A root that is a link is
  // followed: changes are reported under the real path of the folder. A lost batch of changes (the
  // system's queue overflowed) is not replayed and does not end the watch.
  std::string run();
  // Makes run() return soon; callable from any thread, also before run().
  void stop();
  // True once run() has armed its watches.
  bool armed() const;
  // How many folders are watched now (1 on Windows: the root).
  std::size_t watchedDirs() const;
  // True while folders are left unwatched because the system's limit on
  // watches refused them; they are tried again every `retryUnarmed`.
  bool limitReached() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the local server's sockets -------------------------------------------

// A socket as the system names it (SOCKET on Windows, a descriptor elsewhere).
#ifdef _WIN32
using Socket = unsigned long long;
#else
using Socket = int;
#endif

// A listening socket on 127.0.0.1 and the port the system chose for it.
struct Listener {
  Socket sock;
  int port;
};

// Listens on 127.0.0.1 with a port the system chooses and the system's usual
// backlog (SOMAXCONN), so a burst of connections waits in the system's queue
// instead of being refused. Child processes do not inherit it; accepted
// sockets send without delay (TCP_NODELAY).
std::expected<Listener, Error> listenLoopback();

enum class SocketWait { Ready, TimedOut, Failed };
// Waits until `s` can be read (or written, with `forWrite`). A socket the
// peer closed, or one shut down with shutdownSocket, counts as ready.
SocketWait waitSocket(Socket s, bool forWrite, std::chrono::milliseconds timeout);
// One receive or send; -1 on error, 0 from recvSome at the end of the
// stream. A send to a closed peer fails instead of raising a signal.
long recvSome(Socket s, char* buf, std::size_t len);
long sendSome(Socket s, const char* buf, std::size_t len);
// Ends both directions of `s` without closing it, which wakes at once any
// thread that waits on it; its owner still closes it.
void shutdownSocket(Socket s);
// Ends only the sending direction: the peer reads to the end of the answer.
void shutdownSend(Socket s);
void closeSocket(Socket s);
// The address of the local end (or of the peer): text and port.
std::pair<std::string, int> socketAddress(Socket s, bool peer);

// How many descriptors this process may hold open (the soft limit);
// nothing where sockets and files draw on no such small shared budget.
std::optional<std::size_t> descriptorLimit();

}  // namespace kes::platform
