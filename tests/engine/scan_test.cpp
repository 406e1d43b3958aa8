/*
 * Tests the scanning front end: the path helpers, entropy, line extraction, SHA-256 hashing and
 * scanFile. scanFile hashes a file, runs the name, PE and script rules and returns one of three
 * things: a FileResult, no result for anything that is not a regular file within the size limit,
 * or an error text. Later tests run scans in parallel, and also against a thread that keeps
 * exchanging the scanned file with a FIFO, to check that scanFile and collect never hang. These
 * tests use renameat2 and mkfifo, so they need Linux.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/cmd.h"
#include "engine/scanrun.h"
#include "engine/scan.h"
#include "tests/engine/pe_builder.h"
#include "tests/engine/test_util.h"

namespace kes {
namespace {

using test::codes;
using test::TempDir;
using test::writeFile;
using namespace std::chrono_literals;

// A signature query that must not be asked.
std::optional<SignatureAnswer> neverAsked(const std::string& path) {
  // Records a failure without stopping the test if scanFile reaches the signature query. It is
  // used where no result should be suspicious or where nothing gets scanned.
  ADD_FAILURE() << "signature query for " << path;
  return std::nullopt;
}

// A small valid image from buildPe with one 64-byte code section, returned as a string for
// writeFile and for joining with script text.
std::string minimalImage() {
  auto b = test::buildPe({.Sections = {{".text", 0x60000020, std::vector<std::uint8_t>(64, 0xC3)}}});
  return std::string(b.begin(), b.end());
}

TEST(Helpers, ExtensionAndDoubleExtension) {
  // Extensions come back lower-cased and only from the last path element. A dot in a folder name
  // gives nothing, a leading dot counts, and a trailing dot gives an empty extension.
  EXPECT_EQ(extensionOf("/a/b/Setup.EXE"), "exe");
  EXPECT_EQ(extensionOf("/a/b.d/readme"), "");
  EXPECT_EQ(extensionOf("/a/photo.JPG .scr"), "scr");
  EXPECT_EQ(extensionOf("/a/.bashrc"), "bashrc");
  EXPECT_EQ(extensionOf("/a/trailing."), "");

  struct Case {
    const char* name;
    bool match;
  };
  // A match needs a decoy extension followed by a risky one, with spaces or tabs allowed between
  // them. The final extension decides, so a harmless last extension never matches and a single
  // extension is not enough. x.jpg.jse shows that jse is not among the risky ones.
  const Case cases[] = {{"invoice.pdf.exe", true},     {"photo.JPG .scr", true},
                        {"report.pdf.txt", false},     {"a.DOCX.lnk", true},
                        {"song.mp3\t.hta", true},      {"archive.zip.exe.txt", false},
                        {"pdf.exe", false},            {"x.jpeg.js", true},
                        {"x.jpg.jse", false}};
  for (const auto& c : cases) EXPECT_EQ(hasDoubleExtension(c.name), c.match) << c.name;
}

// A name is what the system's path takes as the last element, whether the
// text is plain ASCII or not.
TEST(Helpers, BaseNameIsThePathsLastElement) {
  const char* paths[] = {"/a/b/Setup.EXE", "Setup.exe", "", "/", "//", "/a/b/", "a//b", ".", "..",
                         "/a/.", "/a/..", "/a/ b ", "/d/\xc3\xa9t\xc3\xa9.exe", "/d\xc3\xa9/x.exe",
                         "/d/\xff\xfe.bin", "C:\\Users\\u\\a.exe"};
  // The expected name is what fsPath(p).filename() yields. The list covers empty, dot,
  // trailing-slash, non-UTF-8 and backslash paths.
  for (const char* p : paths) EXPECT_EQ(baseName(p), platform::utf8(platform::fsPath(p).filename())) << p;
}

TEST(Helpers, EntropyAndLineOf) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Shannon entropy in bits per byte: every value once gives 8 and a single value gives 0. An
  // empty input gives 0 rather than dividing by zero, and two values in equal shares give 1.
  EXPECT_DOUBLE_EQ(entropy(all), 8.0);
  EXPECT_DOUBLE_EQ(entropy(std::vector<std::uint8_t>(1000, 'A')), 0.0);
  EXPECT_DOUBLE_EQ(entropy({}), 0.0);
  EXPECT_DOUBLE_EQ(entropy(std::vector<std::uint8_t>{1, 2, 1, 2}), 1.0);

  const std::string two = "abc\ndef";
  // The byte offset selects the line, and lines are numbered from 1.
  EXPECT_EQ(lineOf(two, 0).Line, 1);
  EXPECT_EQ(lineOf(two, 0).Text, "abc");
  EXPECT_EQ(lineOf(two, 4).Line, 2);
  EXPECT_EQ(lineOf(two, 4).Text, "def");
  EXPECT_EQ(lineOf(two, 3).Text, "abc");  // the line feed itself belongs to line 1

  const std::string exact(140, 'x'), over(141, 'y');
  // Offset 3 falls inside the text. The leading tab and space and the trailing space, CR and LF
  // are trimmed, and 140 bytes is still short enough to keep whole.
  EXPECT_EQ(lineOf("\t " + exact + " \r\n", 3).Text, exact);
  // 141 bytes are cut to 140 and an ellipsis is appended.
  EXPECT_EQ(lineOf(over, 0).Text, std::string(140, 'y') + "…");
  // The cut counts bytes, even inside a multi-byte character.
  std::string hebrew;
  // 80 two-byte letters make 160 bytes, and the cut falls at byte 140.
  for (int i = 0; i < 80; ++i) hebrew += "א";
  EXPECT_EQ(lineOf(hebrew, 0).Text, hebrew.substr(0, 140) + "…");
}

TEST(HashFile, KnownDigestsAndErrors) {
  TempDir dir;
  writeFile(dir.file("abc"), "abc");
  writeFile(dir.file("empty"), "");
  writeFile(dir.file("million"), std::string(1000000, 'a'));  // spans many buffers
  auto abc = hashFile(dir.file("abc"));
  ASSERT_TRUE(abc) << abc.error();
  // Bytes reports how many bytes were hashed, next to the hex digest.
  EXPECT_EQ(abc->Hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->Bytes, 3u);
  EXPECT_EQ(hashFile(dir.file("empty"))->Hex,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto million = hashFile(dir.file("million"));
  EXPECT_EQ(million->Hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(million->Bytes, 1000000u);
  // The system's own reason, not a made-up one.
  auto missing = hashFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  // The error text is "open <path>: " followed by the system's message, and scanFile passes the
  // same text through unchanged.
  EXPECT_EQ(missing.error(), "open " + dir.file("missing") + ": No such file or directory");
  auto scanMissing = scanFile(dir.file("missing"), neverAsked);
  ASSERT_FALSE(scanMissing);
  EXPECT_EQ(scanMissing.error(), missing.error());
  // Hashing a directory is an error, not an empty digest.
  EXPECT_FALSE(hashFile(dir.path().string()));
}

TEST(ScanFile, NamesAndContentOfExecutables) {
  TempDir dir;
  const std::string image = minimalImage();
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> codes;
  };
  // mismatch needs an executable body and an extension that claims otherwise; .exe, .cpl and no
  // extension give only unsigned. double_ext comes from the name alone, so plain text gets it too.
  // A single 'M' is too short to be taken for an image, while MZ without a valid PE gives
  // pe_broken. A .bat that is also an image passes through both the PE and the script rules.
  const std::vector<Case> cases = {
      {"notes.txt", image, {"mismatch", "unsigned"}},
      {"setup.exe", image, {"unsigned"}},
      {"run.cpl", image, {"unsigned"}},
      {"readme", image, {"unsigned"}},
      {"invoice.pdf.exe", image, {"double_ext", "unsigned"}},
      {"photo.JPG .scr", "just text", {"double_ext"}},
      {"report.pdf.txt", "just text", {}},
      {"m.txt", "M", {}},                       // one byte is no image
      {"broken.txt", "MZ not a PE", {"mismatch", "pe_broken"}},
      {"tool.bat", image + "\nvssadmin delete shadows", {"unsigned", "ransom_prep"}},
  };
  for (const auto& c : cases) {
    writeFile(dir.file(c.name), c.content);
    // A query with no answer, so the expected codes never depend on signature lookups.
    auto r = scanFile(dir.file(c.name), [](const std::string&) {
      return std::optional<SignatureAnswer>();
    });
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ(codes(**r), c.codes) << c.name;
    EXPECT_EQ((*r)->Path, dir.file(c.name));
    EXPECT_EQ((*r)->Size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ((*r)->SHA256.size(), 64u);
  }

  writeFile(dir.file("notes.txt"), image);
  auto r = scanFile(dir.file("notes.txt"), [](const std::string&) {
    return std::optional<SignatureAnswer>();
  });
  // mismatch comes first and is critical, which alone makes the verdict dangerous.
  const Finding& m = (**r).Findings[0];
  EXPECT_EQ(m.Sev, "critical");
  EXPECT_EQ(m.He, "הסיומת .txt אבל התוכן הוא תוכנה (EXE) — מתחזה לקובץ תמים");
  EXPECT_EQ(m.En, "The extension is .txt but the content is an executable — disguised as a harmless file");
  EXPECT_EQ((**r).Verdict, "dangerous");
}

TEST(ScanFile, FolderNameDoesNotCountAsDoubleExtension) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "x.pdf.exe");
  const std::string path = (dir.path() / "x.pdf.exe" / "file.txt").string();
  writeFile(path, "hello");
  // Only the base name is checked for double extensions, so the folder name x.pdf.exe raises
  // nothing.
  auto r = scanFile(path, neverAsked);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((**r).Findings.empty());
}

TEST(ScanFile, NothingForDirectoriesAndNonRegularFiles) {
  TempDir dir;
  // A directory is a success with no result. A missing path, by contrast, is an error that names
  // the file.
  auto d = scanFile(dir.path().string(), neverAsked);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);

  auto missing = scanFile(dir.file("missing.exe"), neverAsked);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.exe"), std::string::npos);

  // Opening a FIFO for reading would block until a writer comes.
  const std::string fifo = dir.file("pipe.bat");
  // mkfifo is run as a command so that the test can skip where it is not available.
  if (!runCmd(5s, "mkfifo", {fifo}).ok()) GTEST_SKIP() << "mkfifo is not available";
  auto p = scanFile(fifo, neverAsked);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  // hashFile reports an error for the FIFO as well.
  EXPECT_FALSE(hashFile(fifo));
  // A character device is skipped too; read as a file, /dev/zero would never end.
  if (std::filesystem::exists("/dev/zero")) {
    auto dev = scanFile("/dev/zero", neverAsked);
    ASSERT_TRUE(dev);
    EXPECT_FALSE(*dev);
  }
}

TEST(ScanFile, SizeLimitIsInclusive) {
  TempDir dir;
  const std::string at = dir.file("at.bin"), over = dir.file("over.bin");
  writeFile(at, "");
  writeFile(over, "");
  // kMaxScanSize is 157286400 bytes, and a file of exactly that size is scanned and hashed in
  // full.
  std::filesystem::resize_file(at, kMaxScanSize);  // sparse: quick to make
  std::filesystem::resize_file(over, kMaxScanSize + 1);
  auto a = scanFile(at, neverAsked);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((**a).Size, 157286400);
  // Digest of 150 MiB of zero bytes (openssl dgst -sha256).
  EXPECT_EQ((**a).SHA256, "12ba578486fc98e3d601b534901ce1e0cb2743f02de2adbba06a4ab860f85415");
  // One byte over the limit gives success with no result, not an error.
  auto o = scanFile(over, neverAsked);
  ASSERT_TRUE(o);
  EXPECT_FALSE(*o);
}

TEST(ScanFile, ConcurrentScansAgreeWithOneAtATime) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    // i % 3 picks .txt, .ps1 or .lnk. Odd i start with an image and even i with two other bytes,
    // and the padding grows by 1000 bytes per file, so the files differ in type, rules and size.
    const std::string p = dir.file("f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : i % 3 == 1 ? ".ps1" : ".lnk"));
    writeFile(p, (i % 2 ? minimalImage() : std::string("\xFF\xFE")) + "\nIEX (iwr http://x) \xC3\n" +
                     std::string(static_cast<std::size_t>(i) * 1000, 'z'));
    paths.push_back(p);
  }
  auto none = [](const std::string&) { return std::optional<SignatureAnswer>(); };
  std::vector<std::string> want;
  // The single-threaded results are the reference, serialized to JSON so that whole results
  // compare as strings.
  for (const auto& p : paths) want.push_back(dumpJson(toJson(**scanFile(p, none))));
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Four threads each scan all twelve files five times. Any state shared between scans would show
  // up as a differing result.
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (const auto& p : paths) got[t].push_back(dumpJson(toJson(**scanFile(p, none))));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 5 * want.size());
    // Each thread's list is five copies of the reference order, hence the index modulo the file
    // count.
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], want[i % want.size()]);
  }
}

// A file that one read of the hash brings in whole is examined in those
// bytes (a script the rules read whole is hashed in their text); a bigger
// one is read again. Up to the hash buffer's edge and past it, up to the
// rules' read limit and at it, the findings and their lines are the ones
// the file's own reads give.
TEST(ScanFile, TheHashedBytesGiveTheFindingsOfTheFile) {
  TempDir dir;
  const std::string image = minimalImage();
  const std::string rule = "\r\nvssadmin delete shadows\r\n";
  auto none = [](const std::string&) { return std::optional<SignatureAnswer>(); };
  // Per the comment above, the sizes sit around the 65536 mark and at or just under
  // kScriptReadLimit. This exercises both the reuse of the hashed bytes and the second read.
  for (const std::size_t size : {std::size_t{4000}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{200000}, kScriptReadLimit - 1, kScriptReadLimit}) {
    const std::string p = dir.file("t" + std::to_string(size) + ".bat");
    ASSERT_GT(size, image.size() + rule.size());
    // The padding makes the file exactly size bytes long and keeps the rule line at its end.
    std::string content = image + std::string(size - image.size() - rule.size(), 'z') + rule;
    writeFile(p, content);
    FileResult want;
    // The reference runs the PE and script rules directly on the path, so each of them reads the
    // file itself.
    analyzePE(want, p);
    analyzeScript(want, p);
    auto r = scanFile(p, none);
    ASSERT_TRUE(r && *r) << size;
    EXPECT_EQ(codes(**r), (std::vector<std::string>{"unsigned", "ransom_prep"})) << size;
    ASSERT_EQ((*r)->Findings.size(), want.Findings.size()) << size;
    for (std::size_t i = 0; i < want.Findings.size(); ++i) {
      EXPECT_EQ((*r)->Findings[i].Code, want.Findings[i].Code) << size;
      EXPECT_EQ((*r)->Findings[i].Line, want.Findings[i].Line) << size;
      EXPECT_EQ((*r)->Findings[i].Text, want.Findings[i].Text) << size;
    }
    // The digest must also agree with a separate hashFile run.
    EXPECT_EQ((*r)->SHA256, hashFile(p)->Hex) << size;
  }
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// Swaps two names atomically, again and again, until stopped: another local
// user exchanging a file for a FIFO in a shared folder.
class Swapper {
 public:
  // The thread is started in the body, after every member is initialized, so it never sees an
  // unset path or flag.
  Swapper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        (void)::syscall(SYS_renameat2, AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        ++swaps_;
      }
    });
  }
  // Stops the loop and joins before the members are destroyed, because the thread uses a_, b_ and
  // both atomics.
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  // Number of swap attempts so far, failed ones included.
  long swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Runs `body` on a thread of its own and waits for it; a read blocked on a
// FIFO is released by opening the FIFO's other end, and the test fails.
void mustFinish(const std::filesystem::path& fifoA, const std::filesystem::path& fifoB,
                const std::function<void()>& body) {
  // The worker sets this only after body returns.
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  // Polls every 10 ms for up to 60 seconds. finished records whether body completed within that
  // time.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool finished = done.load();
  // After the deadline, this loop keeps releasing blocked reads until the worker ends, so the
  // thread can be joined instead of hanging the test run.
  while (!done.load()) {
    // Whichever name is the FIFO now: a writer's open releases a blocked reader.
    for (const auto& p : {fifoA, fifoB}) {
      // O_NONBLOCK stops this open from waiting itself: on a FIFO with no reader it fails at once.
      // On the regular file's name it opens and closes without writing anything.
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  // Asserted only after the join, so a failure never leaves the thread running.
  ASSERT_TRUE(finished) << "a read blocked on a FIFO swapped in for the file";
}

TEST(ScanFile, AFifoSwappedInForTheFileNeverBlocks) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "setup.exe";
  const std::filesystem::path fifo = dir.path() / "other.exe";
  writeFile(file.string(), minimalImage());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Swapper swapper(file, fifo);
  int scanned = 0, skipped = 0;
  mustFinish(file, fifo, [&] {
    // 3000 scans race against the swapper. Each must succeed, either with a result for the file or
    // with no result for the FIFO.
    for (int i = 0; i < 3000; ++i) {
      auto r = scanFile(file.string(), [](const std::string&) { return std::optional<SignatureAnswer>(); });
      // A failure here returns only from the lambda, after which mustFinish still sees done set.
      ASSERT_TRUE(r) << r.error();
      (*r ? scanned : skipped)++;
    }
  });
  // More than 100 swaps shows that the race really ran during the scans.
  EXPECT_GT(swapper.swaps(), 100);
  // Both shapes were met: the file was scanned, the FIFO passed over.
  EXPECT_GT(scanned, 0);
  EXPECT_GT(skipped, 0);
}

TEST(Collect, AFifoSwappedInDuringTheWalkNeverBlocks) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "a.dat";
  const std::filesystem::path fifo = dir.path() / "b.dat";
  writeFile(file.string(), minimalImage() + std::string(100, 'x'));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Swapper swapper(file, fifo);
  mustFinish(file, fifo, [&] {
    // Repeated walks over the folder; the test only requires that every one of them returns.
    for (int i = 0; i < 3000; ++i) (void)collect({dir.path().string()}, 10, defaultSkip());
  });
}

}  // namespace
}  // namespace kes
