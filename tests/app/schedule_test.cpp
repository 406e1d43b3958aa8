// The scheduler's decisions at injected times and the USB watcher's
// insert logic through its drive list, with recorded runs.
#include "app/schedule.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kT0 = 1'800'000'000;  // some moment in 2027

// A world for the scheduler and the watcher: settings, a scan that may be
// running, and what was started and shown.
struct World {
  test::TempDir dir;
  Settings conf;
  bool running = false;
  std::vector<ScanPlan> started;
  std::vector<bool> withAfter;
  std::vector<std::string> notes;
  int shown = 0;

  AutoScanDeps deps() {
    AutoScanDeps d;
    d.conf = [this] { return conf; };
    d.running = [this] { return running; };
    d.start = [this](ScanPlan p, std::function<void()> after) {
      started.push_back(std::move(p));
      withAfter.push_back(static_cast<bool>(after));
      if (after) after();  // the run has finished
    };
    d.notify = [this](const std::string& t, const std::string& b) { notes.push_back(t + "|" + b); };
    d.showScanTab = [this] { ++shown; };
    d.schedFile = schedPath(dir.path());
    return d;
  }
};

TEST(Scheduler, DailyAndWeeklyIntervalsAndTheStoredStart) {
  struct Case {
    std::string schedule;
    std::int64_t last;  // 0: no file
    std::int64_t now;
    bool runs;
  };
  const Case cases[] = {
      {"daily", 0, kT0, true},                      // never ran: at once
      {"daily", kT0 - 23 * 3600, kT0, false},       // 23 hours ago
      {"daily", kT0 - kDay, kT0, true},             // exactly one day
      {"daily", kT0 - 5 * kDay, kT0, true},         // missed while asleep: one run, not five
      {"weekly", kT0 - 6 * kDay, kT0, false},
      {"weekly", kT0 - 7 * kDay, kT0, true},
      {"off", 0, kT0, false},
      {"hourly", 0, kT0, false},                    // unknown: off
      {"", 0, kT0, false},
      {"daily", kT0 + 3600, kT0, false},            // a stored time ahead of the clock
  };
  for (const auto& c : cases) {
    World w;
    w.conf.Schedule = c.schedule;
    if (c.last) saveSched(w.deps().schedFile, c.last);
    auto plan = checkSchedule(w.deps(), c.now);
    EXPECT_EQ(plan.has_value(), c.runs) << c.schedule << " last=" << c.last;
    EXPECT_EQ(w.started.size(), c.runs ? 1u : 0u) << c.schedule;
    EXPECT_EQ(loadSched(w.deps().schedFile), c.runs ? c.now : c.last) << c.schedule;
    if (c.runs) {
      EXPECT_EQ(w.notes, std::vector<std::string>{"Kestrane|סריקה מתוזמנת התחילה."});
      EXPECT_EQ(w.started[0].source, "scheduled");
    }
  }
}

TEST(Scheduler, ARunUnderWayIsRetriedAtTheNextCheck) {
  World w;
  w.conf.Schedule = "daily";
  saveSched(w.deps().schedFile, kT0 - 2 * kDay);
  w.running = true;
  EXPECT_FALSE(checkSchedule(w.deps(), kT0));
  EXPECT_EQ(loadSched(w.deps().schedFile), kT0 - 2 * kDay);  // not taken as done
  EXPECT_TRUE(w.notes.empty());
  w.running = false;
  ASSERT_TRUE(checkSchedule(w.deps(), kT0 + 300));
  EXPECT_EQ(loadSched(w.deps().schedFile), kT0 + 300);
  // Stored before the run: the next check the same day does nothing.
  EXPECT_FALSE(checkSchedule(w.deps(), kT0 + 600));
  EXPECT_EQ(w.started.size(), 1u);
}

TEST(Scheduler, QuickOrFullPlan) {
  World w;
  w.conf.Schedule = "weekly";
  w.conf.SchedMode = "full";
  auto full = checkSchedule(w.deps(), kT0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->limit, kFullLimit);
  EXPECT_TRUE(full->dangerousOnly);
  ASSERT_TRUE(full->skip);
  EXPECT_EQ(*full->skip, fullScanSkip());
  EXPECT_EQ(full->roots, fullScanRoots());
  const ScanPlan quick = scheduledPlan("anything else");
  EXPECT_EQ(quick.limit, kQuickLimit);
  EXPECT_FALSE(quick.dangerousOnly);
  EXPECT_FALSE(quick.skip);
  EXPECT_EQ(quick.roots, quickRoots());
}

TEST(Scheduler, LoopChecksAfterAMinuteThenEveryFiveMinutes) {
  World w;
  w.conf.Schedule = "daily";
  const TimePoint start = Clock::now();
  SchedulerLoop loop(start);
  using namespace std::chrono_literals;
  loop.pass(w.deps(), start + 59s);
  EXPECT_TRUE(w.started.empty());
  loop.pass(w.deps(), start + 60s);
  EXPECT_EQ(w.started.size(), 1u);
  // Next day's check: not before five minutes after the last check.
  loop.pass(w.deps(), start + 60s + 24h);
  EXPECT_EQ(w.started.size(), 2u);
  fs::remove(w.deps().schedFile);
  loop.pass(w.deps(), start + 60s + 24h + 299s);
  EXPECT_EQ(w.started.size(), 2u);
  loop.pass(w.deps(), start + 60s + 24h + 300s);
  EXPECT_EQ(w.started.size(), 3u);
}

TEST(Scheduler, StoredFileForms) {
  test::TempDir dir;
  const fs::path f = schedPath(dir.path());
  EXPECT_EQ(loadSched(f), 0);
  saveSched(f, 1765870000);
  EXPECT_EQ(test::readText(f), R"({"last":1765870000})");
  for (const char* bad : {"", "{", "[]", R"({"last":"1"})", R"({"last":1.5})", R"({"other":3})", "null"}) {
    test::writeText(f, bad);
    EXPECT_EQ(loadSched(f), 0) << bad;
  }
}

TEST(UsbWatch, OnlyDrivesThatAppearAfterTheFirstLookWhileSwitchedOn) {
  World w;
  UsbWatch watch;
  auto d = w.deps();
  EXPECT_TRUE(watch.pass(d, {"E:\\"}).empty());  // present at start: never scanned
  EXPECT_EQ(watch.pass(d, {"E:\\", "F:\\"}), std::vector<std::string>{"F:\\"});
  ASSERT_EQ(w.started.size(), 1u);
  EXPECT_EQ(w.started[0].roots, std::vector<std::string>{"F:\\"});
  EXPECT_EQ(w.started[0].limit, kUsbLimit);
  EXPECT_EQ(w.started[0].source, "usb");
  EXPECT_FALSE(w.started[0].dangerousOnly);
  EXPECT_FALSE(w.started[0].skip);
  EXPECT_EQ(w.notes, std::vector<std::string>{"Kestrane|דיסק-און-קי זוהה (F:) — סורק..."});
  EXPECT_EQ(w.shown, 1);  // the window opened on the scan tab once the run ended
  EXPECT_TRUE(watch.pass(d, {"E:\\", "F:\\"}).empty());  // still there: once

  // Switched off: a stick that comes is ignored, and not scanned later.
  w.conf.USBScan = false;
  EXPECT_TRUE(watch.pass(d, {"E:\\", "F:\\", "G:\\"}).empty());
  w.conf.USBScan = true;
  EXPECT_TRUE(watch.pass(d, {"E:\\", "F:\\", "G:\\"}).empty());
  // Out and in again: a new insertion.
  EXPECT_TRUE(watch.pass(d, {"E:\\"}).empty());
  EXPECT_EQ(watch.pass(d, {"E:\\", "/media/dan/STICK"}), std::vector<std::string>{"/media/dan/STICK"});
  EXPECT_EQ(w.notes.back(), "Kestrane|דיסק-און-קי זוהה (/media/dan/STICK) — סורק...");

  // A run under way: the insertion is missed for good.
  w.running = true;
  EXPECT_TRUE(watch.pass(d, {"E:\\", "/media/dan/STICK", "H:\\"}).empty());
  w.running = false;
  EXPECT_TRUE(watch.pass(d, {"E:\\", "/media/dan/STICK", "H:\\"}).empty());
  EXPECT_EQ(w.started.size(), 2u);
}

TEST(RemovableDrives, MountsOfRemovableDisksAndTheirPartitions) {
  test::TempDir sys;
  // A fixture /sys/block: sdb removable with partitions, sda fixed with a
  // partition, mmcblk0 removable without partitions.
  test::writeText(sys / "sda" / "removable", "0\n");
  fs::create_directories(sys / "sda" / "sda1");
  test::writeText(sys / "sdb" / "removable", "1\n");
  fs::create_directories(sys / "sdb" / "sdb1");
  fs::create_directories(sys / "sdb" / "sdb2");
  test::writeText(sys / "mmcblk0" / "removable", "1\n");
  test::writeText(sys / "loop0" / "removable", "");
  const std::string mounts =
      "sysfs /sys sysfs rw,nosuid 0 0\n"
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/dan/My\\040Stick vfat rw,nosuid 0 0\n"
      "/dev/sdb2 /media/dan/DATA exfat rw 0 0\n"
      "/dev/mmcblk0 /media/dan/CARD vfat rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdb1 /media/dan/My\\040Stick vfat rw 0 0\n"  // mounted twice: listed once
      "/dev/sdc1 /media/dan/GONE vfat rw 0 0\n"          // no such device under /sys/block
      "\n"
      "truncated\n";
  const auto parsed = platform::parseProcMounts(mounts);
  ASSERT_GE(parsed.size(), 8u);
  EXPECT_EQ(parsed[3], (platform::MountEntry{"/dev/sdb1", "/media/dan/My Stick"}));
  EXPECT_EQ(platform::removableMounts(parsed, sys.path()),
            (std::vector<std::string>{"/media/dan/My Stick", "/media/dan/DATA", "/media/dan/CARD"}));
  EXPECT_TRUE(platform::removableMounts(parsed, sys / "missing").empty());
}

TEST(RemovableDrives, MountFieldEscapes) {
  const auto m = platform::parseProcMounts("/dev/sdb1 /m/a\\011b\\134c\\012d\\0 x\n/dev/x  \t /two  spaces\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].dir, "/m/a\tb\\c\nd\\0");
  EXPECT_EQ(m[1], (platform::MountEntry{"/dev/x", "/two"}));
}

}  // namespace
}  // namespace kes
