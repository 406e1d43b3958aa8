#include "realtime/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "engine/scan.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;

// The real file layer with switches for the failures a test needs.
class SeamOps : public FileOps {
 public:
  std::atomic<bool> failRename{false};
  std::set<fs::path> undeletable;  // remove() refuses these
  std::atomic<bool> failWrite{false};
  std::mutex mu;

  std::error_code rename(const fs::path& f, const fs::path& t) override {
    if (failRename) return std::make_error_code(std::errc::cross_device_link);
    return FileOps::rename(f, t);
  }
  std::error_code remove(const fs::path& p) override {
    {
      std::lock_guard lk(mu);
      if (undeletable.contains(p)) return std::make_error_code(std::errc::permission_denied);
    }
    return FileOps::remove(p);
  }
  std::optional<std::string> writeFile(const fs::path& p, std::string_view d) override {
    if (failWrite) return std::string("write index.json: No space left on device");
    return FileOps::writeFile(p, d);
  }
  void lock(const fs::path& p) {
    std::lock_guard lk(mu);
    undeletable.insert(p);
  }
  void unlock(const fs::path& p) {
    std::lock_guard lk(mu);
    undeletable.erase(p);
  }
};

TimePoint fixedNow() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 3;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

struct Fixture : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<SeamOps> ops = std::make_shared<SeamOps>();
  std::vector<std::string> elevated;
  std::optional<std::string> elevateAnswer;
  Quarantine q{tmp / "q", ops, fixedNow, [this](std::string_view s) {
                 elevated.emplace_back(s);
                 return elevateAnswer;
               }};

  std::string file(const std::string& rel, const std::string& content) {
    writeText(tmp / rel, content);
    return (tmp / rel).string();
  }
  std::vector<std::string> storedCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(q.dir()))
      if (e.path().extension() == ".tvq") out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Fixture, QuarantineMovesTheFileAndWritesTheIndex) {
  const std::string p = file("Downloads/bad.exe", "MZ payload");
  auto item = q.quarantine(p);
  ASSERT_TRUE(item) << item.error();
  EXPECT_TRUE(std::regex_match(item->ID, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(item->Orig, p);
  EXPECT_EQ(item->Time, "2026-01-05 07:03");
  EXPECT_FALSE(item->Pending);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(readText(q.storedCopy(item->ID)), "MZ payload");

  const std::string index = readText(q.indexFile());
  EXPECT_EQ(index, "[\n {\n  \"id\": \"" + item->ID + "\",\n  \"orig\": \"" + p +
                       "\",\n  \"sha256\": \"" + item->SHA256 + "\",\n  \"time\": \"2026-01-05 07:03\"\n }\n]");
  EXPECT_EQ(fs::status(q.indexFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*item});
  // The hash is of the content as it was before the move.
  writeText(tmp / "same", "MZ payload");
  EXPECT_EQ(item->SHA256, hashFile((tmp / "same").string())->Hex);
}

TEST_F(Fixture, ReadOnlyAndCrossDeviceFilesAreMoved) {
  const std::string ro = file("ro.exe", "read only");
  fs::permissions(ro, fs::perms::owner_read);
  auto a = q.quarantine(ro);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(ro));

  // Through the seam: both renames fail as they do across volumes, so the
  // bytes are copied and the original deleted.
  ops->failRename = true;
  const std::string far = file("far.exe", std::string(200000, 'x'));
  auto b = q.quarantine(far);
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->Pending);
  EXPECT_FALSE(fs::exists(far));
  EXPECT_EQ(readText(q.storedCopy(b->ID)), std::string(200000, 'x'));
  EXPECT_EQ(fs::status(q.storedCopy(b->ID)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ops->failRename = false;

  // And for real when a second file system is at hand.
  struct stat t{}, s{};
  if (::stat("/dev/shm", &s) == 0 && ::stat(tmp.path().c_str(), &t) == 0 && s.st_dev != t.st_dev) {
    fs::path shm = fs::path("/dev/shm") / tmp.path().filename();
    writeText(shm / "x.exe", "other volume");
    auto c = q.quarantine((shm / "x.exe").string());
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(fs::exists(shm / "x.exe"));
    EXPECT_EQ(readText(q.storedCopy(c->ID)), "other volume");
    fs::remove_all(shm);
  }
}

TEST_F(Fixture, UndeletableOriginalIsPendingUntilItCanGo) {
  const std::string p = file("running.exe", "in use");
  ops->failRename = true;
  ops->lock(p);
  auto item = q.quarantine(p);
  ASSERT_TRUE(item) << item.error();
  EXPECT_TRUE(item->Pending);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(readText(q.storedCopy(item->ID)), "in use");
  EXPECT_NE(readText(q.indexFile()).find("\"pending\": true"), std::string::npos);

  // Still locked: the pass leaves it pending and does not rewrite the index.
  auto before = fs::last_write_time(q.indexFile());
  q.cleanupPending();
  EXPECT_TRUE(q.qIndex().at(0).Pending);
  EXPECT_EQ(fs::last_write_time(q.indexFile()), before);

  // Quarantining it again gives a second, independent item.
  auto again = q.quarantine(p);
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, item->ID);
  EXPECT_EQ(q.qIndex().size(), 2u);

  ops->unlock(p);
  q.cleanupPending();
  EXPECT_FALSE(fs::exists(p));
  for (const auto& it : q.qIndex()) EXPECT_FALSE(it.Pending);
}

TEST_F(Fixture, ReplacedOrVanishedPendingOriginalStopsBeingPending) {
  ops->failRename = true;
  const std::string a = file("a.exe", "first");
  const std::string b = file("b.exe", "second");
  ops->lock(a);
  ops->lock(b);
  ASSERT_TRUE(q.quarantine(a));
  ASSERT_TRUE(q.quarantine(b));
  writeText(a, "someone else's file");
  ops->unlock(b);
  fs::remove(b);
  q.cleanupPending();
  EXPECT_EQ(readText(a), "someone else's file");  // left alone
  for (const auto& it : q.qIndex()) EXPECT_FALSE(it.Pending) << it.Orig;
}

TEST_F(Fixture, ForcePendingRunsOneQuotedElevatedCommand) {
  ops->failRename = true;
  const std::string p = file("it's a 'file'.exe", "locked");
  ops->lock(p);
  auto item = q.quarantine(p);
  ASSERT_TRUE(item && item->Pending);

  EXPECT_EQ(q.forcePending("0000000000000000"), "not found");
  elevateAnswer = "exit status 1";
  EXPECT_EQ(q.forcePending(item->ID), "exit status 1");
  EXPECT_TRUE(q.qIndex().at(0).Pending);

  // The elevated command deletes the file; here the test plays its part.
  elevateAnswer.reset();
  ops->unlock(p);
  fs::remove(p);
  EXPECT_EQ(q.forcePending(item->ID), std::nullopt);
  EXPECT_FALSE(q.qIndex().at(0).Pending);
  EXPECT_EQ(q.forcePending(item->ID), "not found");  // no longer pending

  std::string quoted = p;
  for (std::size_t i = 0; (i = quoted.find('\'', i)) != std::string::npos; i += 2) quoted.insert(i, "'");
  ASSERT_EQ(elevated.size(), 2u);
  EXPECT_EQ(elevated[1], "Remove-Item -LiteralPath '" + quoted + "' -Force");
}

TEST_F(Fixture, RestoreRules) {
  // Free path, missing folders: moved back.
  const std::string deep = file("x/y/z/deep.exe", "deep");
  auto d = q.quarantine(deep);
  ASSERT_TRUE(d);
  fs::remove_all(tmp / "x");
  EXPECT_EQ(q.restore(d->ID), std::nullopt);
  EXPECT_EQ(readText(deep), "deep");
  EXPECT_FALSE(fs::exists(q.storedCopy(d->ID)));

  // Occupied path, not pending: "exists" and nothing changes.
  auto o = q.quarantine(deep);
  ASSERT_TRUE(o);
  writeText(deep, "newcomer");
  EXPECT_EQ(q.restore(o->ID), "exists");
  EXPECT_EQ(readText(deep), "newcomer");
  EXPECT_EQ(readText(q.storedCopy(o->ID)), "deep");
  EXPECT_EQ(q.qIndex().size(), 1u);

  // Pending: the copy goes, the original stays.
  ops->failRename = true;
  const std::string pend = file("pend.exe", "pending");
  ops->lock(pend);
  auto pi = q.quarantine(pend);
  ASSERT_TRUE(pi && pi->Pending);
  EXPECT_EQ(q.restore(pi->ID), std::nullopt);
  EXPECT_EQ(readText(pend), "pending");
  EXPECT_FALSE(fs::exists(q.storedCopy(pi->ID)));
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*o});

  EXPECT_EQ(q.restore(pi->ID), "not found");
}

TEST_F(Fixture, DeleteKeepsOrderAndLeavesPendingOriginals) {
  const std::string a = file("a.exe", "a"), b = file("b.exe", "b"), c = file("c.exe", "c");
  auto ia = q.quarantine(a), ib = q.quarantine(b);
  ops->failRename = true;
  ops->lock(c);
  auto ic = q.quarantine(c);
  ASSERT_TRUE(ia && ib && ic && ic->Pending);
  EXPECT_EQ(q.deleteQ(ib->ID), std::nullopt);
  EXPECT_EQ(q.qIndex(), (std::vector<QItem>{*ia, *ic}));
  EXPECT_EQ(q.deleteQ(ic->ID), std::nullopt);
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(q.storedCopy(ic->ID)));
  ops->unlock(c);
  q.cleanupPending();  // no longer retried
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(storedCopies(), std::vector<std::string>{ia->ID + ".tvq"});
  for (const char* bad : {"", "zz", "../index", "0123456789abcdef0"})
    EXPECT_EQ(q.deleteQ(bad), "not found") << bad;
}

TEST_F(Fixture, MissingOrDamagedIndex) {
  EXPECT_EQ(q.listJson(), Json::parse(R"({"items":null})"));
  writeText(q.indexFile(), "[{\"id\": \"12");
  EXPECT_TRUE(q.qIndex().empty());
  EXPECT_EQ(q.listJson(), Json::parse(R"({"items":null})"));
  auto item = q.quarantine(file("f.exe", "f"));
  ASSERT_TRUE(item);
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*item});  // overwritten
  EXPECT_EQ(q.deleteQ(item->ID), std::nullopt);
  EXPECT_EQ(q.listJson(), Json::parse(R"({"items":[]})"));
}

TEST_F(Fixture, FailuresLeaveNothingBehind) {
  // Unreadable: hash fails, nothing happens.
  auto gone = q.quarantine((tmp / "missing.exe").string());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("missing.exe"), std::string::npos);
  EXPECT_FALSE(fs::exists(q.indexFile()));

  // A copy that cannot be created (the destination exists) fails the move
  // and keeps both files as they were.
  ops->failRename = true;
  writeText(tmp / "src", "source");
  writeText(tmp / "dst", "already here");
  auto err = moveFile(*ops, tmp / "src", tmp / "dst");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->is(lockedError()));
  EXPECT_EQ(readText(tmp / "src"), "source");
  EXPECT_EQ(readText(tmp / "dst"), "already here");
  ops->failRename = false;

  // The index cannot be written: the file goes back where it was.
  const std::string p = file("keep.exe", "precious");
  ops->failWrite = true;
  auto w = q.quarantine(p);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "write index.json: No space left on device");
  EXPECT_EQ(readText(p), "precious");
  EXPECT_TRUE(storedCopies().empty());

  // The same for a pending item: the original never left, the copy goes.
  ops->failRename = true;
  ops->lock(p);
  ASSERT_FALSE(q.quarantine(p));
  EXPECT_EQ(readText(p), "precious");
  EXPECT_TRUE(storedCopies().empty());
  EXPECT_FALSE(fs::exists(q.indexFile()));
}

TEST(FileErrors, LockedIsKnownByIdentityNotText) {
  FileError copy = lockedError();
  EXPECT_TRUE(copy.is(lockedError()));
  EXPECT_FALSE(FileError("locked").is(lockedError()));
  FileOps ops;
  TempDir tmp;
  EXPECT_EQ(removeHard(ops, tmp / "nothing"), std::nullopt);
}

TEST_F(Fixture, AwkwardPathsRoundTrip) {
  const std::vector<std::string> names = {
      "with space.exe", "quote\"d.exe", "apos'trophe.exe", std::string(240, 'n') + ".exe",
      "dots..exe"};
  for (const auto& n : names) {
    const std::string p = file("sub dir/../sub dir/" + n, n);
    auto item = q.quarantine(p);
    ASSERT_TRUE(item) << n << ": " << item.error();
    EXPECT_EQ(item->Orig, p);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(q.restore(item->ID), std::nullopt) << n;
    EXPECT_EQ(readText(p), n);
  }
  EXPECT_TRUE(q.qIndex().empty());
  // A name the index cannot hold byte for byte is refused before anything moves.
  const std::string raw = file("bad\xff\xfe" "bytes.exe", "raw");
  auto refused = q.quarantine(raw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(readText(raw), "raw");
  EXPECT_TRUE(storedCopies().empty());
}

TEST_F(Fixture, ConcurrentQuarantineAndRestoreLoseNoEntry) {
  constexpr int kFiles = 24;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(file("c/" + std::to_string(i) + ".exe", std::to_string(i)));
  std::vector<std::string> ids(kFiles);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kFiles; ++i)
      ts.emplace_back([&, i] { ids[i] = q.quarantine(paths[i]).value().ID; });
  }
  EXPECT_EQ(q.qIndex().size(), static_cast<std::size_t>(kFiles));
  {
    // Half restored while the other half is quarantined again.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kFiles; i += 2) ts.emplace_back([&, i] { EXPECT_EQ(q.restore(ids[i]), std::nullopt); });
    for (int i = 1; i < kFiles; i += 2)
      ts.emplace_back([&, i] {
        writeText(paths[i], "again");
        EXPECT_TRUE(q.quarantine(paths[i]));
      });
  }
  auto index = q.qIndex();
  std::set<std::string> unique;
  for (const auto& it : index) unique.insert(it.ID);
  EXPECT_EQ(index.size(), static_cast<std::size_t>(kFiles));  // 12 odd x 2, 0 even
  EXPECT_EQ(unique.size(), index.size());
  EXPECT_EQ(storedCopies().size(), index.size());
  for (int i = 0; i < kFiles; i += 2) EXPECT_EQ(readText(paths[i]), std::to_string(i));
}

}  // namespace
}  // namespace kes
