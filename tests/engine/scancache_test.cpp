#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "engine/scancache.h"
#include "engine/scanrun.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

// Four files written an hour ago, a cache over them and a scan that counts
// what it reads.
struct CacheFixture : ::testing::Test {
  TempDir t;
  fs::path file = t / "data" / "scancache.json";
  std::vector<std::string> paths;
  std::map<std::string, int> reads;

  void SetUp() override {
    for (const char* n : {"a.exe", "b.exe", "c.bat", "d.dll"}) {
      const fs::path p = t / "files" / n;
      writeText(p, std::string("MZ content of ") + n);
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
      paths.push_back(p.string());
    }
  }

  // The scan's verdict depends on the content, so a reused result shows.
  std::expected<std::optional<FileResult>, Error> scan(const std::string& p) {
    ++reads[fs::path(p).filename().string()];
    FileResult r;
    r.Path = p;
    r.Size = static_cast<std::int64_t>(fs::file_size(p));
    r.SHA256 = std::string(64, 'a' + static_cast<char>(test::readText(p).size() % 26));
    r.add({"high", "double_ext", "he", "en"});
    if (p.ends_with(".bat")) r.add({"low", "script", "ה", "e", 3, "echo x"});
    r.finish();
    return std::optional<FileResult>(r);
  }

  // Every file through `cache`; the names read this time.
  std::vector<std::string> pass(ScanCache& cache, std::vector<FileResult>* out = nullptr) {
    reads.clear();
    for (const auto& p : paths) {
      auto r = cachedScan(&cache, p, [this](const std::string& q) { return scan(q); });
      EXPECT_TRUE(r && *r) << p;
      if (out && r && *r) out->push_back(**r);
    }
    std::vector<std::string> names;
    for (const auto& [n, c] : reads) names.push_back(n);
    return names;
  }
};

TEST_F(CacheFixture, OnlyChangedFilesAreReadAgain) {
  ScanCache cache(file, "e1");
  std::vector<FileResult> first, second;
  EXPECT_EQ(pass(cache, &first).size(), 4u);
  EXPECT_TRUE(pass(cache, &second).empty());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(toJson(first[i]), toJson(second[i])) << i;  // verdict, score, findings, hash, path, size
  }

  // Touched: a new time, same size.
  const fs::path a = paths[0];
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(1));
  EXPECT_EQ(pass(cache), std::vector<std::string>{"a.exe"});

  // Replaced by another file of the same size and time: another inode.
  const fs::path b = paths[1];
  const auto when = fs::last_write_time(b);
  const fs::path tmp = t / "files" / "b.new";
  writeText(tmp, test::readText(b));
  fs::last_write_time(tmp, when);
  fs::rename(tmp, b);
  ASSERT_EQ(fs::last_write_time(b), when);
  EXPECT_EQ(pass(cache), std::vector<std::string>{"b.exe"});

  // Written and read back by the same engine: nothing to read.
  ASSERT_TRUE(cache.save());
  ScanCache again(file, "e1");
  again.load();
  EXPECT_EQ(again.size(), 4u);
  std::vector<FileResult> third;
  EXPECT_TRUE(pass(again, &third).empty());
  EXPECT_EQ(toJson(third[2]), toJson(first[2]));  // the script's finding with its line

  // Another engine trusts none of it.
  ScanCache other(file, "e2");
  other.load();
  EXPECT_EQ(other.size(), 0u);
  EXPECT_EQ(pass(other).size(), 4u);

  // A file written a moment ago is scanned but not remembered yet.
  writeText(paths[3], "MZ fresh");
  EXPECT_EQ(pass(cache), std::vector<std::string>{"d.dll"});
  EXPECT_EQ(pass(cache), std::vector<std::string>{"d.dll"});
}

TEST_F(CacheFixture, ADamagedFileIsSetAsideAndRebuilt) {
  writeText(file, R"({"engine":"e1","entries":[["/x",1,2,3,4,5,")");
  ScanCache cache(file, "e1");
  cache.load();
  EXPECT_EQ(cache.size(), 0u);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    aside = aside || e.path().filename().string().starts_with("scancache.json.damaged-");
  EXPECT_TRUE(aside);
  EXPECT_EQ(pass(cache).size(), 4u);
  ASSERT_TRUE(cache.save());
  ScanCache back(file, "e1");
  back.load();
  EXPECT_EQ(back.size(), 4u);

  // Single entries of the wrong form are passed over, the rest kept.
  auto j = parseJson(test::readText(file));
  ASSERT_TRUE(j);
  (*j)["entries"][0][6] = "short";
  (*j)["entries"][1] = "x";
  writeText(file, dumpJson(*j));
  ScanCache some(file, "e1");
  some.load();
  EXPECT_EQ(some.size(), 2u);
}

// The file is written entry by entry: names that need escapes (quotes,
// back slashes, control bytes, Hebrew, bytes that are not UTF-8) come back,
// and the text is the one the JSON library writes for the same document.
TEST_F(CacheFixture, TheWrittenTextIsTheLibrarysOwn) {
  ScanCache cache(file, "e\"1");
  FileResult r;
  r.SHA256 = std::string(64, 'c');
  r.Score = 7;
  r.Verdict = "suspicious";
  const Finding finding{"low", "script", "\xd7\x94", "e", 3, "echo \"x\""};
  const std::vector<std::string> names = {"/plain.exe", "/q\"uote\\back.exe", "/tab\tline\n.bat",
                                          "/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.exe", "/bad\xff.exe"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    r.Findings.assign(i % 2, finding);  // with findings and without
    cache.store(names[i], {i + 1, -5, 3, 4}, r);
  }
  ASSERT_TRUE(cache.save());
  const std::string text = test::readText(file);
  auto j = parseJson(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(dumpJson(*j), text);
  ScanCache back(file, "e\"1");
  back.load();
  EXPECT_EQ(back.size(), names.size());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto got = back.lookup(names[i], {i + 1, -5, 3, 4});
    ASSERT_TRUE(got) << names[i];
    EXPECT_EQ(got->Findings.size(), i % 2) << names[i];
    EXPECT_EQ(got->Verdict, "suspicious");
  }
  // Bytes that are not UTF-8 are written as the library replaces them.
  EXPECT_TRUE(back.lookup("/bad\xef\xbf\xbd.exe", {5, -5, 3, 4}));
}

TEST_F(CacheFixture, BoundedByDroppingTheLeastRecentlyUsed) {
  ScanCache cache(file, "e1", 10);
  FileResult r;
  r.SHA256 = std::string(64, 'f');
  for (int i = 0; i < 10; ++i) cache.store("/f" + std::to_string(i), {1, 1, 1, static_cast<std::uint64_t>(i)}, r);
  // /f0 used again: /f1 is now the oldest.
  ASSERT_TRUE(cache.lookup("/f0", {1, 1, 1, 0}));
  cache.store("/f10", {1, 1, 1, 10}, r);
  EXPECT_EQ(cache.size(), 9u);
  EXPECT_TRUE(cache.lookup("/f0", {1, 1, 1, 0}));
  EXPECT_TRUE(cache.lookup("/f10", {1, 1, 1, 10}));
  EXPECT_FALSE(cache.lookup("/f1", {1, 1, 1, 1}));
  EXPECT_FALSE(cache.lookup("/f2", {1, 1, 1, 2}));

  // Read back with one use counter at its very end (a file edited by hand):
  // the next entry stored is still the most recently used, and the order
  // of the others holds.
  cache.store("/f11", {1, 1, 1, 11}, r);
  ASSERT_TRUE(cache.save());
  auto j = parseJson(test::readText(file));
  ASSERT_TRUE(j);
  for (auto& e : (*j)["entries"])
    if (e[0] == "/f10") e[5] = std::numeric_limits<std::uint64_t>::max();
  writeText(file, dumpJson(*j));
  ScanCache back(file, "e1", 10);
  back.load();
  ASSERT_EQ(back.size(), 10u);
  back.store("/f12", {1, 1, 1, 12}, r);
  EXPECT_TRUE(back.lookup("/f12", {1, 1, 1, 12}));
  EXPECT_TRUE(back.lookup("/f10", {1, 1, 1, 10}));
  EXPECT_FALSE(back.lookup("/f3", {1, 1, 1, 3}));
}

// Closed before the process ends: what changed is written, later changes
// never are.
TEST_F(CacheFixture, CloseWritesOnceAndThenNeverAgain) {
  ScanCache cache(file, "e1");
  pass(cache);
  cache.close();
  ScanCache read(file, "e1");
  read.load();
  EXPECT_EQ(read.size(), 4u);
  fs::remove(file);
  FileResult r;
  r.SHA256 = std::string(64, 'f');
  cache.store("/later", {1, 1, 1, 1}, r);
  EXPECT_TRUE(cache.save());
  EXPECT_FALSE(fs::exists(file));
}

// A scan run reads each unchanged file once and writes the cache at its end.
TEST_F(CacheFixture, ScanRunsGoThroughIt) {
  ScanCache cache(file, "e1");
  ScanDeps d;
  d.conf = [] {
    Settings s;
    s.Cloud = false;
    s.Defender = false;
    return s;
  };
  d.cache = &cache;
  d.scan = [this](const std::string& p, const std::atomic<bool>&) { return scan(p); };
  ScanRuns runs(d);
  const ScanPlan plan{{(t / "files").string()}, 100, std::nullopt, false, "folder", true};
  runs.runScan(plan);
  EXPECT_EQ(reads.size(), 4u);
  const Json first = runs.stateJson()["results"];
  reads.clear();
  runs.runScan(plan);
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(runs.snapshot().scanned, 4);
  EXPECT_EQ(runs.stateJson()["results"], first);
  ScanCache saved(file, "e1");
  saved.load();
  EXPECT_EQ(saved.size(), 4u);
}

// The form that opens the file itself: its identities, taken from the open
// file, are the ones the path gives, so entries stored by either form serve
// the other; the scan reads the file that was opened.
TEST_F(CacheFixture, TheOpenFormSharesEntriesWithThePathForm) {
  ScanCache cache(file, "e1");
  std::vector<std::string> opened;
  std::string grow;  // a file the scan itself writes to while reading it
  auto viaFile = [&](const std::string& p) {
    return cachedScanFile(&cache, p, [&](const std::string& q, platform::InputFile& f) {
      opened.push_back(fs::path(q).filename().string());
      EXPECT_EQ(f.size(), fs::file_size(q));
      if (q == grow) writeText(q, test::readText(q) + "more");
      return scan(q);
    });
  };
  std::vector<FileResult> byPath, byFile;
  EXPECT_EQ(pass(cache, &byPath).size(), 4u);
  for (const auto& p : paths) {
    auto r = viaFile(p);
    ASSERT_TRUE(r && *r) << p;
    byFile.push_back(**r);
  }
  EXPECT_TRUE(opened.empty());  // every one a stored entry
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(toJson(byFile[i]), toJson(byPath[i])) << i;

  // Touched: read again through the open file, then served to the path form.
  fs::last_write_time(paths[0], fs::last_write_time(paths[0]) + std::chrono::seconds(1));
  ASSERT_TRUE(viaFile(paths[0]));
  EXPECT_EQ(opened, std::vector<std::string>{"a.exe"});
  EXPECT_TRUE(pass(cache).empty());

  // Changed while it was read: scanned, not remembered.
  grow = paths[1];
  fs::last_write_time(grow, fs::last_write_time(grow) - std::chrono::seconds(1));
  opened.clear();
  ASSERT_TRUE(viaFile(grow));
  ASSERT_TRUE(viaFile(grow));
  EXPECT_EQ(opened, (std::vector<std::string>{"b.exe", "b.exe"}));

  // What is not a regular file gives nothing and is never handed to the
  // scan; a path that does not open gives the open's error.
  fs::create_symlink(paths[2], t / "files" / "link.bat");
  fs::create_directory(t / "files" / "sub.exe");
  opened.clear();
  for (const char* n : {"link.bat", "sub.exe"}) {
    auto r = viaFile((t / "files" / n).string());
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
  EXPECT_TRUE(opened.empty());
  auto missing = viaFile((t / "files" / "gone.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("gone.exe"), std::string::npos);
}

// The form handed a file opened beforehand (by the walk, while the scan
// was busy with others): the file put in the path's place since is not the
// one scanned, nor the one the stored entry holds; an open that failed
// keeps the rules of the form that opens.
TEST_F(CacheFixture, TheHandedFormScansTheFileAsItWasOpened) {
  ScanCache cache(file, "e1");
  std::vector<std::string> opened;
  // The scan reads the open file it is given, not the path.
  auto scanOpen = [&](const std::string& q, platform::InputFile& f) {
    opened.push_back(fs::path(q).filename().string());
    auto text = f.readAll(1 << 20);
    EXPECT_TRUE(text);
    auto r = scan(q);
    if (r && *r) (*r)->SHA256 = std::string(64, 'a' + static_cast<char>(text.value_or("").size() % 26));
    return r;
  };
  const std::string& a = paths[0];
  auto early = platform::InputFile::open(a);
  ASSERT_TRUE(early) << early.error().text;
  const auto atOpen = early->identityAtOpen();
  ASSERT_TRUE(atOpen);
  const std::string old = test::readText(a);
  // Replaced, with a new content and the same old time, before the scan.
  writeText(t / "files" / "new.tmp", old + " and more");
  fs::last_write_time(t / "files" / "new.tmp", fs::last_write_time(a));
  fs::rename(t / "files" / "new.tmp", a);
  auto r = cachedScanFile(&cache, a, std::move(early), scanOpen);
  ASSERT_TRUE(r && *r);
  const std::string oldSha(64, 'a' + static_cast<char>(old.size() % 26));
  EXPECT_EQ((*r)->SHA256, oldSha);
  EXPECT_EQ(opened, std::vector<std::string>{"a.exe"});
  // What is stored is for the file that was read, not the one now at the
  // path, which is read again.
  ASSERT_TRUE(cache.lookup(a, *atOpen));
  EXPECT_EQ(cache.lookup(a, *atOpen)->SHA256, oldSha);
  EXPECT_FALSE(cache.lookup(a, *platform::fileIdentity(a)));
  EXPECT_EQ(pass(cache), (std::vector<std::string>{"a.exe", "b.exe", "c.bat", "d.dll"}));
  opened.clear();
  auto again = cachedScanFile(&cache, a, platform::InputFile::open(a), scanOpen);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(opened.empty());  // stored by the pass just made
  EXPECT_EQ((*again)->SHA256, std::string(64, 'a' + static_cast<char>(test::readText(a).size() % 26)));

  // A failed open handed on: the stored result while the path's identity
  // is the stored one, else the open's error; no regular file: nothing.
  using platform::OpenError;
  auto failed = [](OpenError::Kind k) {
    return std::expected<platform::InputFile, OpenError>(std::unexpect, OpenError{k, "open x: denied"});
  };
  auto stored = cachedScanFile(&cache, paths[1], failed(OpenError::Kind::System), scanOpen);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Path, paths[1]);
  auto denied = cachedScanFile(&cache, (t / "files" / "gone.exe").string(), failed(OpenError::Kind::System), scanOpen);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "open x: denied");
  for (const auto k : {OpenError::Kind::NotRegular, OpenError::Kind::Link}) {
    auto none = cachedScanFile(&cache, paths[2], failed(k), scanOpen);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace kes
