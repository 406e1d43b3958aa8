/*
 * Tests the history of scan results. Only non-clean results are kept, newest first, up to five
 * hundred entries, and they are written as a JSON array to a file that only the owner can read and
 * write. The tests pass an injected clock and a write delay, so additions wait in memory until
 * flush, close, clear, the destructor or a background writer saves them. The tests also cover
 * batch additions, reloading, damaged files, which are moved aside, and the local-minute time
 * format.
 */
#include "engine/history.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/tempdir.h"

namespace kes {
namespace {
using test::readText;
using test::writeText;

// Every entry gets the same 64-character hash, so entries differ only in path, verdict and score.
FileResult result(const std::string& path, const std::string& verdict, int score) {
  FileResult r;
  r.Path = path;
  r.SHA256 = std::string(64, 'a');
  r.Verdict = verdict;
  r.Score = score;
  return r;
}

TEST(History, AddsNonCleanResultsNewestFirstAndKeepsFiveHundred) {
  test::TempDir tmp;
  // A frozen clock at the epoch makes the time field predictable, so the JSON line below can be
  // built with historyTime(now).
  TimePoint now = Clock::from_time_t(0);
  // One write at the end instead of one per addition, as the program runs it.
  History h(tmp / "history.json", [&] { return now; }, std::chrono::hours(1));
  // The clean result and the null pointer are both dropped, so the flush has nothing to write and
  // no file appears.
  h.add(result("/c", "clean", 0), "quick");
  h.add(nullptr, "quick");
  h.flush();
  EXPECT_TRUE(h.snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(h.file()));

  // There are 501 additions against a cap of 500, so only /f0, the first one added, falls out.
  for (int i = 0; i < 501; ++i) h.add(result("/f" + std::to_string(i), "suspicious", i % 100), "watch");
  auto s = h.snapshot();
  ASSERT_EQ(s.size(), 500u);
  EXPECT_EQ(s.front().Path, "/f500");
  EXPECT_EQ(s.back().Path, "/f1");  // the oldest went
  // The source is empty here, and it is still stored and written as "".
  h.add(result("/f500", "dangerous", 100), "");
  EXPECT_EQ(h.snapshot()[0].Path, "/f500");  // the same file twice: two entries
  EXPECT_EQ(h.snapshot()[1].Path, "/f500");

  h.flush();
  // This instance gets only a path and no clock or delay; load reads the file that the flush just
  // wrote.
  History back(h.file());
  back.load();
  EXPECT_EQ(back.snapshot().size(), 500u);
  EXPECT_EQ(toJson(back.snapshot()[0]), toJson(h.snapshot()[0]));
  EXPECT_EQ(toJson(back.snapshot()[0]).dump(),
            R"({"path":"/f500","sha256":")" + std::string(64, 'a') +
                R"(","verdict":"dangerous","score":100,"source":"","time":")" + historyTime(now) + "\"}");
  // Masking with perms::all compares only the permission bits, which must be owner read and write
  // and nothing else.
  EXPECT_EQ(std::filesystem::status(h.file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(History, ABatchEndsExactlyAsOneByOneWould) {
  test::TempDir tmp;
  TimePoint now = Clock::from_time_t(0);
  History single(tmp / "one.json", [&] { return now; }, std::chrono::hours(1));
  // There is no delay argument, yet addAll must leave the same file that one-by-one additions plus
  // a flush leave.
  History batch(tmp / "batch.json", [&] { return now; });
  std::vector<FileResult> rs;
  // Every third result (i % 3 == 0) is clean, so 346 of the 520 are kept, which is under the cap.
  // /b519 is clean, which is why /b518 is newest.
  for (int i = 0; i < 520; ++i) rs.push_back(result("/b" + std::to_string(i), i % 3 ? "suspicious" : "clean", i % 90));
  std::vector<const FileResult*> ptrs;
  for (const auto& r : rs) {
    single.add(r, "folder");
    ptrs.push_back(&r);
  }
  // The trailing null is skipped, as add(nullptr) is.
  ptrs.push_back(nullptr);
  batch.addAll(ptrs, "folder");
  single.flush();
  EXPECT_EQ(readText(batch.file()), readText(single.file()));
  EXPECT_EQ(batch.snapshot().size(), single.snapshot().size());
  EXPECT_EQ(batch.snapshot().front().Path, "/b518");

  History none(tmp / "none.json");
  none.addAll({&rs[0]}, "folder");  // only a clean one: nothing is written
  EXPECT_FALSE(std::filesystem::exists(none.file()));
}

// Clear writes the literal null at once instead of an empty array, and the snapshot serialises as
// items null.
TEST(History, ClearWritesNullAndTheNextAdditionStartsAnew) {
  test::TempDir tmp;
  History h(tmp / "history.json");
  h.add(result("/x", "dangerous", 100), "full");
  h.clear();
  EXPECT_EQ(readText(h.file()), "null");
  EXPECT_EQ(historyJson(h.snapshot()).dump(), R"({"items":null})");
  h.add(result("/y", "suspicious", 20), "folder");
  // With no delay the addition is written at once, and it starts a fresh array instead of adding
  // to the cleared state.
  auto j = parseJson(readText(h.file()));
  ASSERT_TRUE(j && j->is_array());
  EXPECT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0]["source"], "folder");
}

TEST(History, DelayedWritesShareOneWriteAndNothingWaitingIsLost) {
  test::TempDir tmp;
  using std::chrono::hours;
  // A delay no test waits for: only flush, close and the end write the file.
  {
    // The real clock with an hour's delay, so the file changes only through explicit calls or
    // destruction.
    History h(tmp / "h.json", Clock::now, hours(1));
    h.add(result("/a", "dangerous", 100), "watch");
    h.addAll({nullptr}, "folder");
    EXPECT_FALSE(std::filesystem::exists(h.file()));
    EXPECT_EQ(h.snapshot().size(), 1u);
    h.flush();
    History seen(h.file());
    seen.load();
    ASSERT_EQ(seen.snapshot().size(), 1u);
    h.add(result("/b", "suspicious", 40), "process");
    // Clear discards the unwritten /b and writes at once. A delayed write must not later bring /b
    // back.
    h.clear();  // at once, and nothing older written after it
    EXPECT_EQ(readText(h.file()), "null");
    h.add(result("/c", "suspicious", 30), "process");
  }  // the end writes what waits
  History back(tmp / "h.json");
  back.load();
  ASSERT_EQ(back.snapshot().size(), 1u);
  EXPECT_EQ(back.snapshot()[0].Path, "/c");

  // Closed: what waited is written, later additions stay in memory only.
  History c(tmp / "c.json", Clock::now, hours(1));
  c.add(result("/d", "dangerous", 90), "watch");
  // Close writes what waits, and after it no call touches the file, although clear still empties
  // memory.
  c.close();
  const std::string written = readText(c.file());
  c.add(result("/e", "dangerous", 90), "watch");
  c.flush();
  c.clear();
  EXPECT_EQ(readText(c.file()), written);
  EXPECT_EQ(c.snapshot().size(), 0u);
  // Deleting the file from outside must survive later additions on a closed history.
  std::filesystem::remove(c.file());
  c.add(result("/f", "dangerous", 90), "watch");
  EXPECT_FALSE(std::filesystem::exists(c.file()));  // an uninstall's deletion stays
}

TEST(History, TheWriterWritesWhatWaitsAfterItsDelay) {
  test::TempDir tmp;
  // A 50 ms delay lets the background writer save without any flush.
  History h(tmp / "h.json", Clock::now, std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) h.add(result("/p" + std::to_string(i), "suspicious", 20), "process");
  // Waits for the state: the file holds all twenty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<Json> j;
  while (true) {
    if (std::filesystem::exists(h.file())) {
      j = parseJson(readText(h.file()));
      if (j && j->is_array() && j->size() == 20u) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for the delayed write";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*j)[0]["path"], "/p19");
}

TEST(History, MissingOrDamagedFileLoadsWhatItCan) {
  test::TempDir tmp;
  // An empty file, non-JSON, null and an object instead of an array all load as an empty history
  // without failing.
  for (const std::string text : {"", "not json", "null", "{\"path\":1}"}) {
    writeText(tmp / "h.json", text);
    History h(tmp / "h.json");
    h.load();
    EXPECT_TRUE(h.snapshot().empty()) << text;
  }
  History none(tmp / "missing.json");
  none.load();
  EXPECT_TRUE(none.snapshot().empty());
}

TEST(History, AFileThatDoesNotDecodeIsSetAsideBeforeTheNextSave) {
  test::TempDir tmp;
  History full(tmp / "history.json");
  full.add(result("/a", "dangerous", 100), "full");
  full.add(result("/b", "suspicious", 30), "full");
  std::string text = readText(full.file());
  // Removing the last ten bytes leaves JSON that does not parse.
  text.resize(text.size() - 10);  // cut off, as by a crash or a full disk
  writeText(full.file(), text);

  History h(tmp / "history.json");
  h.load();
  EXPECT_TRUE(h.snapshot().empty());
  h.add(result("/c", "dangerous", 90), "watch");
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("history.json.damaged-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readText(aside[0]), text);
  auto j = parseJson(readText(h.file()));
  ASSERT_TRUE(j && j->is_array());
  EXPECT_EQ(j->size(), 1u);
}

// mktime reads the fields as local time, with tm_isdst -1 letting the library decide daylight
// saving. tm_mon is zero-based, so 11 is December.
TEST(History, TimeIsLocalMinutes) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 9;
  tm.tm_hour = 4;
  tm.tm_min = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(historyTime(Clock::from_time_t(std::mktime(&tm))), "2025-12-09 04:07");
}

}  // namespace
}  // namespace kes
