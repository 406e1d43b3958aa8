#include "realtime/quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "engine/scan.h"
#include "tests/support/status.h"
#include "tests/support/tempdir.h"

namespace kes {
using test::failureOf;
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

  // Called before each rename: a writer still busy with the file.
  std::function<void(const fs::path&)> beforeRename;

  std::error_code rename(const fs::path& f, const fs::path& t) override {
    if (beforeRename) beforeRename(f);
    // A finished copy is renamed inside the quarantine folder, never across volumes.
    if (failRename && f.extension() != ".part") return std::make_error_code(std::errc::cross_device_link);
    return FileOps::rename(f, t);
  }
  std::error_code remove(const fs::path& p) override {
    {
      std::lock_guard lk(mu);
      if (undeletable.contains(p)) return std::make_error_code(std::errc::permission_denied);
    }
    return FileOps::remove(p);
  }
  Status writeFile(const fs::path& p, std::string_view d, platform::Sync sync) override {
    if (failWrite) return failure("write index.json: No space left on device");
    return FileOps::writeFile(p, d, sync);
  }
  // flush() fails for the paths this answers true for: a disk that refuses.
  std::function<bool(const fs::path&)> failFlush;
  Status flush(const fs::path& p) override {
    if (failFlush && failFlush(p)) return failure("sync " + p.string() + ": Input/output error");
    return FileOps::flush(p);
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
                 return elevateAnswer ? Status(failure(*elevateAnswer)) : Status{};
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

  EXPECT_EQ(failureOf(q.forcePending("0000000000000000")), "not found");
  elevateAnswer = "exit status 1";
  EXPECT_EQ(failureOf(q.forcePending(item->ID)), "exit status 1");
  EXPECT_TRUE(q.qIndex().at(0).Pending);

  // The elevated command deletes the file; here the test plays its part.
  elevateAnswer.reset();
  ops->unlock(p);
  fs::remove(p);
  EXPECT_EQ(failureOf(q.forcePending(item->ID)), std::nullopt);
  EXPECT_FALSE(q.qIndex().at(0).Pending);
  EXPECT_EQ(failureOf(q.forcePending(item->ID)), "not found");  // no longer pending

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
  EXPECT_EQ(failureOf(q.restore(d->ID)), std::nullopt);
  EXPECT_EQ(readText(deep), "deep");
  EXPECT_FALSE(fs::exists(q.storedCopy(d->ID)));

  // Occupied path, not pending: "exists" and nothing changes.
  auto o = q.quarantine(deep);
  ASSERT_TRUE(o);
  writeText(deep, "newcomer");
  EXPECT_EQ(failureOf(q.restore(o->ID)), "exists");
  EXPECT_EQ(readText(deep), "newcomer");
  EXPECT_EQ(readText(q.storedCopy(o->ID)), "deep");
  EXPECT_EQ(q.qIndex().size(), 1u);

  // Pending: the copy goes, the original stays.
  ops->failRename = true;
  const std::string pend = file("pend.exe", "pending");
  ops->lock(pend);
  auto pi = q.quarantine(pend);
  ASSERT_TRUE(pi && pi->Pending);
  EXPECT_EQ(failureOf(q.restore(pi->ID)), std::nullopt);
  EXPECT_EQ(readText(pend), "pending");
  EXPECT_FALSE(fs::exists(q.storedCopy(pi->ID)));
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*o});

  EXPECT_EQ(failureOf(q.restore(pi->ID)), "not found");
}

TEST_F(Fixture, DeleteKeepsOrderAndLeavesPendingOriginals) {
  const std::string a = file("a.exe", "a"), b = file("b.exe", "b"), c = file("c.exe", "c");
  auto ia = q.quarantine(a), ib = q.quarantine(b);
  ops->failRename = true;
  ops->lock(c);
  auto ic = q.quarantine(c);
  ASSERT_TRUE(ia && ib && ic && ic->Pending);
  EXPECT_EQ(failureOf(q.deleteQ(ib->ID)), std::nullopt);
  EXPECT_EQ(q.qIndex(), (std::vector<QItem>{*ia, *ic}));
  EXPECT_EQ(failureOf(q.deleteQ(ic->ID)), std::nullopt);
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(q.storedCopy(ic->ID)));
  ops->unlock(c);
  q.cleanupPending();  // no longer retried
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(storedCopies(), std::vector<std::string>{ia->ID + ".tvq"});
  for (const char* bad : {"", "zz", "../index", "0123456789abcdef0"})
    EXPECT_EQ(failureOf(q.deleteQ(bad)), "not found") << bad;
}

std::vector<std::string> namesIn(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged index is set aside before anything overwrites it, and the items
// come back from the stored copies and their records.
TEST_F(Fixture, DamagedIndexIsSetAsideAndRebuilt) {
  EXPECT_EQ(q.listJson(), Json::parse(R"({"items":null})"));
  auto a = q.quarantine(file("a.exe", "first"));
  auto b = q.quarantine(file("sub/b.exe", "second"));
  ASSERT_TRUE(a && b);
  const std::string whole = readText(q.indexFile());
  const std::string cut = whole.substr(0, whole.size() - 10);
  writeText(q.indexFile(), cut);
  EXPECT_TRUE(q.qIndex().empty());

  // The next change sees the damage first.
  auto c = q.quarantine(file("c.exe", "third"));
  ASSERT_TRUE(c);
  auto aside = namesIn(q.dir(), "index.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(index\.json\.damaged-\d{8}-\d{6})")));
  EXPECT_EQ(readText(q.dir() / aside[0]), cut);
  auto items = q.qIndex();
  std::sort(items.begin(), items.end(), [](const QItem& x, const QItem& y) { return x.Orig < y.Orig; });
  EXPECT_EQ(items, (std::vector<QItem>{*a, *c, *b}));

  // The same at start-up, for a copy whose record is gone too: still listed,
  // under an unknown place, and restoring it says why it cannot.
  writeText(q.indexFile(), "not json");
  fs::remove(q.recordFile(b->ID));
  Quarantine again(q.dir(), ops, fixedNow);
  EXPECT_EQ(namesIn(q.dir(), "index.json.damaged-").size(), 2u);
  items = again.qIndex();
  ASSERT_EQ(items.size(), 3u);
  auto unknown = std::find_if(items.begin(), items.end(), [&](const QItem& x) { return x.ID == b->ID; });
  ASSERT_NE(unknown, items.end());
  EXPECT_EQ(unknown->Orig, "");
  EXPECT_EQ(unknown->SHA256, b->SHA256);
  EXPECT_EQ(failureOf(again.restore(b->ID)), "the original place is not known");
  EXPECT_EQ(failureOf(again.deleteQ(b->ID)), std::nullopt);
  EXPECT_EQ(again.qIndex().size(), 2u);
}

TEST_F(Fixture, ACopyAcrossVolumesIsOnTheDiskBeforeTheOriginalGoes) {
  ops->failRename = true;
  const auto isFolder = [](const fs::path& p) { return fs::is_directory(p); };
  const auto isFile = [](const fs::path& p) { return !fs::is_directory(p); };
  // The copy's bytes, then the folder entry that names it: a failure of
  // either keeps the original and leaves nothing in the quarantine.
  for (const auto& [which, fails] : {std::pair{"the copy", std::function<bool(const fs::path&)>(isFile)},
                                     std::pair{"the folder", std::function<bool(const fs::path&)>(isFolder)}}) {
    ops->failFlush = fails;
    const std::string p = file("far.exe", "the only one");
    auto r = q.quarantine(p);
    ASSERT_FALSE(r) << which;
    EXPECT_NE(r.error().text().find("Input/output error"), std::string::npos) << which;
    EXPECT_EQ(readText(p), "the only one") << which;
    EXPECT_TRUE(fs::is_empty(q.dir())) << which;
  }
  // Restoring across volumes: the stored copy stays until the file put
  // back is on the disk.
  ops->failFlush = nullptr;
  const std::string back = file("back.exe", "restore me");
  auto item = q.quarantine(back);
  ASSERT_TRUE(item) << item.error();
  ops->failFlush = isFile;
  EXPECT_FALSE(q.restore(item->ID));
  EXPECT_FALSE(fs::exists(back));
  EXPECT_EQ(readText(q.storedCopy(item->ID)), "restore me");
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*item});
  ops->failFlush = nullptr;
  EXPECT_TRUE(q.restore(item->ID));
  EXPECT_EQ(readText(back), "restore me");
  ops->failRename = false;
}

TEST_F(Fixture, AnIndexLostToASystemCrashIsRebuiltWithEveryOriginalPlace) {
  auto a = q.quarantine(file("a.exe", "first"));
  auto b = q.quarantine(file("b.exe", "second"));
  ASSERT_TRUE(a && b);
  // An item listed before items had records: the next start writes one.
  fs::remove(q.recordFile(a->ID));
  { Quarantine started(q.dir(), ops, fixedNow); }
  EXPECT_TRUE(fs::exists(q.recordFile(a->ID)));
  // The index is written without a flush: a crash of the system can leave
  // it empty, or as it was before the last changes.
  for (const std::string left : {"", "[]"}) {
    writeText(q.indexFile(), left);
    Quarantine again(q.dir(), ops, fixedNow);
    auto items = again.qIndex();
    std::sort(items.begin(), items.end(), [](const QItem& x, const QItem& y) { return x.Orig < y.Orig; });
    EXPECT_EQ(items, (std::vector<QItem>{*a, *b})) << "index left as '" << left << "'";
  }
}

TEST_F(Fixture, FailuresLeaveNothingBehind) {
  // Unreadable: hash fails, nothing happens.
  auto gone = q.quarantine((tmp / "missing.exe").string());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("missing.exe"), std::string::npos);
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
    EXPECT_EQ(failureOf(q.restore(item->ID)), std::nullopt) << n;
    EXPECT_EQ(readText(p), n);
  }
  EXPECT_TRUE(q.qIndex().empty());
  // A name that is not UTF-8 is listed as the platform's text for it and
  // comes back byte for byte, whether it was given as that text or raw.
  const std::string raw = file("Downloads/evil\xff\xfe" "bytes.bat", "raw");
  const std::string text = platform::utf8(fs::path(raw));
  EXPECT_NE(text, raw);
  for (const std::string& given : {text, raw}) {
    auto item = q.quarantine(given);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->Orig, text);
    EXPECT_FALSE(fs::exists(raw));
    EXPECT_NE(readText(q.indexFile()).find(dumpJson(Json(text))), std::string::npos);
    EXPECT_EQ(failureOf(q.restore(item->ID)), std::nullopt);
    EXPECT_EQ(readText(raw), "raw");
  }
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
    for (int i = 0; i < kFiles; i += 2) ts.emplace_back([&, i] { EXPECT_EQ(failureOf(q.restore(ids[i])), std::nullopt); });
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

// The index held in memory is the file's: each change writes the text a
// whole dump of the list gives, the list answer is that list, and a file
// changed by someone else is read again.
TEST_F(Fixture, HeldIndexMatchesTheFile) {
  auto arrayOf = [](const std::vector<QItem>& items) {
    Json arr = Json::array();
    for (const auto& it : items) arr.push_back(toJson(it));
    return arr;
  };
  auto agree = [&](const char* when) {
    const auto items = q.qIndex();
    EXPECT_EQ(readText(q.indexFile()), dumpJson(arrayOf(items), 1)) << when;
    EXPECT_EQ(*q.listText(), dumpJson(q.listJson())) << when;
    EXPECT_EQ(q.listJson()["items"], arrayOf(items)) << when;
  };
  EXPECT_EQ(*q.listText(), R"({"items":null})");
  std::vector<std::string> ids;
  for (const char* n : {"a.exe", "b \"quoted\"\\.exe", "c\xff.exe", "d.exe"}) {
    auto it = q.quarantine(file(std::string("h/") + n, n));
    ASSERT_TRUE(it) << it.error();
    ids.push_back(it->ID);
    agree("after a quarantine");
  }
  const std::string held = file("h/p.exe", "pending");
  ops->failRename = true;
  ops->lock(held);
  auto pending = q.quarantine(held);
  ops->failRename = false;
  ASSERT_TRUE(pending && pending->Pending);
  agree("after a pending one");
  ops->unlock(held);
  q.cleanupPending();
  EXPECT_FALSE(q.qIndex().back().Pending);
  agree("after the pending pass");
  ASSERT_EQ(failureOf(q.deleteQ(ids[1])), std::nullopt);
  agree("after a delete");
  ASSERT_EQ(failureOf(q.restore(ids[0])), std::nullopt);
  agree("after a restore");
  ASSERT_EQ(q.qIndex().size(), 3u);

  // Another writer's index, and then none at all.
  QItem other{"00000000000000bb", "/elsewhere/x.exe", std::string(64, 'a'), "2026-01-01 00:00", true};
  writeText(q.indexFile(), dumpJson(arrayOf({other}), 1));
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{other});
  agree("after another writer");
  // A quarantine goes after what the file holds now, not after what this
  // store last wrote.
  auto after = q.quarantine(file("h/e.exe", "e"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(q.qIndex(), (std::vector<QItem>{other, *after}));
  agree("after a quarantine onto another writer's index");
  fs::remove(q.indexFile());
  EXPECT_TRUE(q.qIndex().empty());
  EXPECT_EQ(*q.listText(), R"({"items":null})");
  // A failed write leaves the list as the file has it.
  ops->failWrite = true;
  EXPECT_TRUE(failureOf(q.qSave({other})));
  ops->failWrite = false;
  EXPECT_TRUE(q.qIndex().empty());
  EXPECT_EQ(*q.listText(), R"({"items":null})");
  // An item whose index write failed is in no later text.
  ASSERT_TRUE(q.quarantine(file("h/f.exe", "f")));
  ops->failWrite = true;
  EXPECT_FALSE(q.quarantine(file("h/g.exe", "g")));
  ops->failWrite = false;
  ASSERT_TRUE(q.quarantine(file("h/h.exe", "h")));
  EXPECT_EQ(q.qIndex().size(), 2u);
  agree("after a failed write");
}


fs::perms modeOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// Only regular files move: a link, a FIFO or a folder is refused and left as it is.
TEST_F(Fixture, OnlyRegularFilesAreQuarantined) {
  const std::string target = file("payload.exe", "payload");
  fs::create_symlink(target, tmp / "link.exe");
  fs::create_symlink("payload.exe", tmp / "rel.exe");
  ASSERT_EQ(::mkfifo((tmp / "fifo.exe").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir.exe");
  struct Case {
    const char* name;
    const char* says;
  };
  const Case cases[] = {{"link.exe", "is a symbolic link"},
                        {"rel.exe", "is a symbolic link"},
                        {"fifo.exe", "not a regular file"},
                        {"dir.exe", "not a regular file"}};
  for (const auto& c : cases) {
    auto r = q.quarantine((tmp / c.name).string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error();
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / c.name))) << c.name;
  }
  EXPECT_EQ(readText(target), "payload");
  EXPECT_TRUE(storedCopies().empty());
  EXPECT_TRUE(q.qIndex().empty());
}

// Making a file deletable adds the owner's write bit only, never through a
// link, and is undone when the move fails anyway.
TEST_F(Fixture, ModesAreNeverWidenedAndPutBackOnFailure) {
  // Pending: the original keeps its mode.
  const std::string pend = file("pend.exe", "p");
  fs::permissions(pend, fs::perms::owner_read | fs::perms::owner_write);
  ops->failRename = true;
  ops->lock(pend);
  auto item = q.quarantine(pend);
  ASSERT_TRUE(item && item->Pending);
  EXPECT_EQ(modeOf(pend), fs::perms::owner_read | fs::perms::owner_write);

  // A copy that cannot be made: the read-only source is read-only again.
  const std::string ro = file("ro.exe", "r");
  fs::permissions(ro, fs::perms::owner_read, fs::perm_options::replace);
  writeText(tmp / "taken", "already here");
  ASSERT_TRUE(moveFile(*ops, ro, tmp / "taken"));
  EXPECT_EQ(modeOf(ro), fs::perms::owner_read);

  // Through a link: the target is never touched.
  const std::string other = file("other/target.exe", "t");
  fs::permissions(other, fs::perms::owner_read, fs::perm_options::replace);
  fs::create_symlink(other, tmp / "via.exe");
  std::optional<fs::perms> before;
  EXPECT_TRUE(ops->makeWritable(tmp / "via.exe", before));
  EXPECT_FALSE(before);
  EXPECT_EQ(modeOf(other), fs::perms::owner_read);
  ASSERT_TRUE(moveFile(*ops, tmp / "via.exe", tmp / "taken"));
  EXPECT_EQ(modeOf(other), fs::perms::owner_read);
}

// Restore compares the folder's real path with the one recorded and never
// writes through a folder replaced by a link.
TEST_F(Fixture, RestoreRefusesAFolderThatNowLeadsElsewhere) {
  const std::string p = file("dir/bad.exe", "bad");
  auto item = q.quarantine(p);
  ASSERT_TRUE(item);
  fs::remove_all(tmp / "dir");
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "dir");
  auto err = failureOf(q.restore(item->ID));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("leads elsewhere"), std::string::npos) << *err;
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  EXPECT_EQ(q.qIndex(), std::vector<QItem>{*item});
  EXPECT_EQ(readText(q.storedCopy(item->ID)), "bad");

  // The folder back as it was: restored.
  fs::remove(tmp / "dir");
  EXPECT_EQ(failureOf(q.restore(item->ID)), std::nullopt);
  EXPECT_EQ(readText(p), "bad");
}

// Every outcome is consistent: listed means stored, restored means unlisted
// with the mode back, the hash is that of the bytes stored.
TEST_F(Fixture, RestoreAndHashEndConsistent) {
  // A stored copy that cannot be removed: nothing restored, still listed, and
  // the next attempt says the same instead of "exists".
  const std::string a = file("a.exe", "a");
  auto ia = q.quarantine(a);
  ASSERT_TRUE(ia);
  ops->failRename = true;
  ops->lock(q.storedCopy(ia->ID));
  for (int i = 0; i < 2; ++i) {
    auto err = failureOf(q.restore(ia->ID));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("cannot be removed"), std::string::npos) << *err;
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(q.qIndex(), std::vector<QItem>{*ia});
  }
  ops->unlock(q.storedCopy(ia->ID));

  // Across volumes both ways: the executable bits come back.
  const std::string x = file("tool.exe", "#!/bin/sh");
  fs::permissions(x, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  auto ix = q.quarantine(x);
  ASSERT_TRUE(ix);
  EXPECT_EQ(modeOf(q.storedCopy(ix->ID)), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(failureOf(q.restore(ix->ID)), std::nullopt);
  EXPECT_EQ(modeOf(x), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ops->failRename = false;

  // Written to while it moves: the hash is that of what was stored.
  const std::string w = file("busy.exe", "start");
  ops->beforeRename = [&](const fs::path& f) {
    if (f == fs::path(w)) writeText(w, "start and more");
  };
  auto iw = q.quarantine(w);
  ops->beforeRename = nullptr;
  ASSERT_TRUE(iw);
  EXPECT_EQ(iw->SHA256, hashFile(q.storedCopy(iw->ID).string())->Hex);
  EXPECT_EQ(q.qIndex().back().SHA256, iw->SHA256);
}

// The states a crash can leave, each mended at the next start.
TEST_F(Fixture, StartUpReconcilesWhatACrashLeft) {
  // Moved and recorded, the index never written.
  const std::string moved = file("moved.exe", "moved");
  auto im = q.quarantine(moved);
  // Copied, the original not yet removed.
  const std::string copied = file("copied.exe", "copied");
  auto ic = q.quarantine(copied);
  // Only the intent: the move never happened.
  const std::string intent = file("intent.exe", "intent");
  auto ii = q.quarantine(intent);
  ASSERT_TRUE(im && ic && ii);
  writeText(copied, "copied");
  ASSERT_TRUE(failureOf(q.restore(ii->ID)) == std::nullopt);
  writeText(q.recordFile(ii->ID), "{\"id\":\"" + ii->ID + "\",\"orig\":\"" + intent + "\"}");
  // A listed item whose copy is gone, and leftovers of unfinished writes.
  QItem ghost{"00000000000000aa", file("ghost.exe", "g"), std::string(64, '0'), "2026-01-01 00:00", false};
  writeText(q.dir() / "index.json.12345.tmp", "[");
  writeText(q.dir() / (im->ID + ".tvq.part"), "half");
  ASSERT_FALSE(failureOf(q.qSave({ghost})));

  Quarantine again(q.dir(), ops, fixedNow);
  auto items = again.qIndex();
  std::sort(items.begin(), items.end(), [](const QItem& x, const QItem& y) { return x.Orig < y.Orig; });
  QItem pending = *ic;
  pending.Pending = true;
  EXPECT_EQ(items, (std::vector<QItem>{pending, *im}));
  EXPECT_EQ(readText(intent), "intent");
  EXPECT_FALSE(fs::exists(again.recordFile(ii->ID)));
  EXPECT_TRUE(namesIn(q.dir(), "index.json.").empty());
  EXPECT_FALSE(fs::exists(q.dir() / (im->ID + ".tvq.part")));
  // The pending pass then finishes the interrupted move.
  again.cleanupPending();
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_EQ(readText(again.storedCopy(ic->ID)), "copied");
}

}  // namespace
}  // namespace kes
