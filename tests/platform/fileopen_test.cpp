#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "platform/folder.h"
#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace fs = std::filesystem;
using platform::InputFile;
using Kind = platform::OpenError::Kind;

TEST(InputFile, ReadsRegularFilesWholeAndAtOffsets) {
  test::TempDir dir;
  test::writeText(dir / "a.bin", "0123456789");
  auto f = InputFile::open(dir / "a.bin");
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->size(), 10u);
  std::uint8_t b[4] = {};
  auto got = f->readAt(7, b);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);  // short only at the end
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "789");
  auto all = f->readAll(6);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "012345");
}

// The size at open ends a read that reaches it; a file grown or cut since
// the open is read as it is now, never past its end and never short of it
// before the size at open.
TEST(InputFile, ReadsAFileThatChangedSinceItsOpen) {
  test::TempDir dir;
  test::writeText(dir / "grows", "0123456789");
  test::writeText(dir / "cut", "0123456789");
  auto grows = InputFile::open(dir / "grows");
  auto cut = InputFile::open(dir / "cut");
  ASSERT_TRUE(grows && cut);
  {
    std::ofstream(dir / "grows", std::ios::app) << "abcdef";
  }
  fs::resize_file(dir / "cut", 4);
  struct Case {
    InputFile* file;
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  };
  const Case cases[] = {
      {&*grows, 0, 64, "0123456789abcdef"},  // one read brings what is there now
      {&*grows, 8, 4, "89ab"},
      {&*grows, 12, 64, "cdef"},              // past the size at open
      {&*grows, 16, 64, ""},
      {&*cut, 0, 64, "0123"},
      {&*cut, 6, 64, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(c.want);
    auto got = c.file->readAt(c.offset, buf);
    ASSERT_TRUE(got) << c.offset;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *got), c.got) << c.offset;
  }
  EXPECT_EQ(grows->size(), 10u);
  EXPECT_NE(grows->identity(), grows->identityAtOpen());
}

// Everything but a regular file is refused at once, without blocking, and
// the text names the path and the reason.
TEST(InputFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  test::writeText(dir / "target", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "sub");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"fifo", Kind::NotRegular, "not a regular file"},
      {"sub", Kind::NotRegular, "not a regular file"},
      {"sock", Kind::NotRegular, "not a regular file"},
      {"link", Kind::Link, "is a symbolic link"},
      {"missing", Kind::System, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = InputFile::open(dir / c.name);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind, c.kind) << c.name;
    EXPECT_EQ(f.error().text, "open " + (dir / c.name).string() + ": " + c.text) << c.name;
  }
  ::close(sock);
  auto dev = InputFile::open("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().kind, Kind::NotRegular);
}

// A folder's own open of its files answers as InputFile::open by the whole
// path does, for what opens and what is refused; it goes by the folder's
// descriptor, so a folder renamed since it was listed still opens its files.
TEST(Folder, OpensItsFilesAsTheWholePathDoes) {
  test::TempDir dir;
  const fs::path in = dir / "in";
  test::writeText(in / "target", "0123456789");
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
  fs::create_symlink(in / "target", in / "link");
  fs::create_directory(in / "sub");
  platform::Folder folder(in);
  ASSERT_TRUE(folder.list());
  for (const char* n : {"target", "fifo", "link", "sub", "missing"}) {
    auto byPath = InputFile::open(in / n);
    auto here = folder.openFile(n);
    ASSERT_EQ(here.has_value(), byPath.has_value()) << n;
    if (!here) {
      EXPECT_EQ(here.error().kind, byPath.error().kind) << n;
      EXPECT_EQ(here.error().text, byPath.error().text) << n;
      continue;
    }
    EXPECT_EQ(here->size(), 10u);
    EXPECT_EQ(here->identityAtOpen(), platform::fileIdentity(in / n));
    EXPECT_EQ(here->readAll(100).value_or(""), "0123456789");
  }
  fs::rename(in, dir / "moved");
  auto moved = folder.openFile("target");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->readAll(100).value_or(""), "0123456789");
  // Given back, the descriptor is opened again by the path, which is gone.
  folder.release();
  auto gone = folder.openFile("target");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::System);
  EXPECT_EQ(gone.error().text, "open " + (in / "target").string() + ": No such file or directory");
}

// A listing's types come from the listing and never from a link's target;
// the head check opens only regular files and never blocks.
TEST(DirListing, TypesAndHeadsWithoutFollowingOrBlocking) {
  test::TempDir dir;
  test::writeText(dir / "mz.bin", "MZ" + std::string(62, 'x'));
  test::writeText(dir / "short.bin", "MZ");
  test::writeText(dir / "plain.txt", std::string(100, 'x'));
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "mz.bin", dir / "link.bin");
  fs::create_symlink(dir / "sub", dir / "dirlink");
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  using T = platform::DirEntry::Type;
  auto listed = platform::listDir(dir.path());
  ASSERT_TRUE(listed);
  std::map<std::string, T> got;
  for (const auto& e : *listed) got[e.name] = e.type;
  EXPECT_EQ(got, (std::map<std::string, T>{{"mz.bin", T::File}, {"short.bin", T::File},
                                           {"plain.txt", T::File}, {"sub", T::Dir},
                                           {"link.bin", T::Link}, {"dirlink", T::Link},
                                           {"fifo.bin", T::Other}}));
  EXPECT_FALSE(platform::listDir(dir / "missing"));
  EXPECT_TRUE(platform::listDir(dir / "sub")->empty());

  struct Case {
    const char* name;
    std::uint64_t min, max;
    bool starts;
  };
  // The same looks by path, relative to the open folder, and relative to
  // it again after it gave its descriptor back.
  platform::Folder folder(dir.path());
  auto fromFolder = folder.list();
  ASSERT_TRUE(fromFolder);
  EXPECT_EQ(fromFolder->size(), listed->size());
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : {Case{"mz.bin", 64, 100, true}, Case{"mz.bin", 65, 100, false},
                          Case{"mz.bin", 1, 63, false}, Case{"short.bin", 0, 100, true},
                          Case{"short.bin", 3, 100, false}, Case{"plain.txt", 0, 1000, false},
                          Case{"link.bin", 0, 1000, false}, Case{"fifo.bin", 0, 1000, false},
                          Case{"sub", 0, 1u << 30, false}, Case{"missing", 0, 1000, false}}) {
      const bool starts = round == 0 ? platform::fileStartsWith(dir / c.name, c.min, c.max, "MZ")
                                     : folder.fileStartsWith(c.name, got.contains(c.name) ? got.at(c.name) : T::Unknown,
                                                            c.min, c.max, "MZ");
      EXPECT_EQ(starts, c.starts) << c.name << " " << c.min << " round " << round;
    }
    if (round == 1) folder.release();
  }
  // A look by name in the folder answers what a look by the whole path
  // answers: links followed, regular files only.
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"mz.bin", "short.bin", "link.bin", "dirlink", "sub", "fifo.bin", "missing"}) {
      const auto byPath = platform::lookFile(dir / name);
      const auto byName = folder.lookFile(name);
      ASSERT_EQ(byName.has_value(), byPath.has_value()) << name;
      if (byPath) {
        EXPECT_EQ(byName->size, byPath->size) << name;
        EXPECT_EQ(byName->mtime, byPath->mtime) << name;
      }
    }
    folder.release();
  }
  EXPECT_EQ(folder.lookFile("link.bin")->size, 64u);
  EXPECT_FALSE(platform::Folder(dir / "missing").lookFile("mz.bin"));
  EXPECT_FALSE(platform::Folder(dir / "missing").list());
}

// What the listing gave as a regular file is read before its type is
// asked: whatever took its place since gets the same answer the type would
// have given, without blocking; a name the listing did not give is looked
// at as before.
TEST(DirListing, HeadsOfEntriesReplacedSinceTheListing) {
  test::TempDir dir;
  const std::string mz = "MZ" + std::string(62, 'x');
  for (const char* n : {"fifo.bin", "sub.bin", "link.bin", "big.bin", "small.bin", "kept.bin"})
    test::writeText(dir / n, mz);
  platform::Folder folder(dir.path());
  const auto listed = folder.list();
  ASSERT_TRUE(listed);
  for (const char* n : {"fifo.bin", "sub.bin", "link.bin", "big.bin", "small.bin"}) fs::remove(dir / n);
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  fs::create_directory(dir / "sub.bin");
  fs::create_symlink(dir / "kept.bin", dir / "link.bin");
  test::writeText(dir / "big.bin", mz + std::string(100, 'x'));
  test::writeText(dir / "small.bin", mz.substr(0, 63));
  test::writeText(dir / "new.bin", mz);
  const std::pair<const char*, bool> cases[] = {
      {"fifo.bin", false}, {"sub.bin", false}, {"link.bin", false}, {"big.bin", false},
      {"small.bin", false}, {"kept.bin", true}, {"new.bin", true}, {"missing.bin", false},
  };
  for (const auto& [name, starts] : cases) {
    // As the walk asks: with the type the listing gave, none for a name it did not give.
    const auto it = std::find_if(listed->begin(), listed->end(), [&](const platform::DirEntry& e) { return e.name == name; });
    const auto type = it == listed->end() ? platform::DirEntry::Type::Unknown : it->type;
    EXPECT_EQ(folder.fileStartsWith(name, type, 64, 100, "MZ"), starts) << name;
    EXPECT_EQ(platform::fileStartsWith(dir / name, 64, 100, "MZ"), starts) << name;
  }
}

// The open file's own identity is the one its path gives, and it follows
// the file, not the name.
TEST(InputFile, IdentityOfTheOpenFile) {
  test::TempDir dir;
  test::writeText(dir / "a.bin", "0123456789");
  auto f = InputFile::open(dir / "a.bin");
  ASSERT_TRUE(f) << f.error().text;
  const auto byPath = platform::fileIdentity(dir / "a.bin");
  const auto own = f->identity();
  const auto atOpen = f->identityAtOpen();
  ASSERT_TRUE(byPath && own && atOpen);
  EXPECT_EQ(*own, *byPath);
  EXPECT_EQ(*atOpen, *own);
  test::writeText(dir / "b.bin", "0123456789");
  fs::rename(dir / "b.bin", dir / "a.bin");
  EXPECT_EQ(*f->identity(), *own);  // still the file that was opened
  EXPECT_NE(*platform::fileIdentity(dir / "a.bin"), *own);

  // Written to after the open: the identity now tells the change, the one
  // at open stays the version that was opened.
  auto g = InputFile::open(dir / "a.bin");
  ASSERT_TRUE(g) << g.error().text;
  const auto opened = g->identityAtOpen();
  ASSERT_TRUE(opened);
  {
    std::ofstream(dir / "a.bin", std::ios::app) << "more";
  }
  fs::last_write_time(dir / "a.bin", fs::last_write_time(dir / "a.bin") + std::chrono::seconds(1));
  EXPECT_EQ(g->identityAtOpen(), opened);
  InputFile moved = std::move(*g);
  EXPECT_EQ(moved.identityAtOpen(), opened);
  g = std::move(moved);
  EXPECT_EQ(g->identityAtOpen(), opened);
  ASSERT_TRUE(g->identity());
  EXPECT_NE(*g->identity(), *opened);
  EXPECT_EQ(g->identity()->size, 14u);
}

}  // namespace kes

namespace kes {

namespace {

struct timespec accessTime(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_atim;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The descriptor's open flags, from the system's own record of it.
std::optional<long> openFlags(const fs::path& file) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string key; info >> key;)
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        return std::stol(octal, nullptr, 8);
      }
  }
  return std::nullopt;
}

}  // namespace

// A file read through the open keeps its access time (where the system
// would otherwise set it: an access time older than the last change), and
// the descriptor is the file's, read only, closed on exec.
TEST(InputFile, ReadingLeavesTheAccessTimeAsItWas) {
  test::TempDir dir;
  const fs::path file = dir / "a.bin";
  test::writeText(file, "0123456789");
  const struct timespec old[2] = {{946684800, 0}, {0, UTIME_OMIT}};  // 2000-01-01, before the write
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  {
    std::ifstream plain(file, std::ios::binary);
    std::string got;
    plain >> got;
  }
  const bool systemSetsIt = !sameTime(accessTime(file), old[0]);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

  auto f = InputFile::open(file);
  ASSERT_TRUE(f) << f.error().text;
  std::vector<std::uint8_t> buf(10);
  auto n = f->readAt(0, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  const auto flags = openFlags(file);
  ASSERT_TRUE(flags) << "no descriptor open on the file";
  EXPECT_EQ(*flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(*flags & O_CLOEXEC, 0);
  if (!systemSetsIt) GTEST_SKIP() << "this file system does not set access times on reading";
  EXPECT_TRUE(sameTime(accessTime(file), old[0]));
}

// A file of someone else's, which the user may read but whose access time
// is not the user's to keep, still opens and reads.
TEST(InputFile, AFileOfAnotherUserStillOpens) {
  const fs::path shared = "/etc/passwd";
  struct stat st {};
  if (::stat(shared.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) GTEST_SKIP() << "no readable file of another user";
  const auto readsOk = [&] {
    auto f = InputFile::open(shared);
    if (!f) return false;
    std::vector<std::uint8_t> buf(16);
    auto n = f->readAt(0, buf);
    return n && *n > 0;
  };
  if (::geteuid() != st.st_uid) {
    EXPECT_TRUE(readsOk());
    return;
  }
  // Its owner may keep any file's access time: the open is tried by a
  // child process that has given up the owner's identity.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(readsOk() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace kes
