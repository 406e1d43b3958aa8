/*
 * Decides when scans start on their own. checkSchedule weighs the schedule setting and the stored
 * last start against the current time, storing the new start before it starts the run, and
 * SchedulerLoop::pass paces those checks. UsbWatch::pass compares each drive list with the last
 * one and hands new roots to onUSBInserted. Everything outside is reached through AutoScanDeps.
 */
#include "app/schedule.h"

#include "core/json.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

fs::path schedPath(const fs::path& dataDir) { return dataDir / "schedule.json"; }

// Every failure returns 0, which checkSchedule treats as never run, so a lost or damaged file
// makes the next due check start a run.
std::int64_t loadSched(const fs::path& file) {
  auto text = platform::readFile(file);
  if (!text) return 0;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("last");
  if (it == j->end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

void saveSched(const fs::path& file, std::int64_t seconds) {
  (void)platform::writeStateFile(file, dumpJson(Json{{"last", seconds}}));
}

ScanPlan scheduledPlan(const std::string& schedMode) {
  ScanPlan p;
  p.source = "scheduled";
  if (schedMode == "full") {
    p.roots = fullScanRoots();
    p.limit = kFullLimit;
    p.skip = fullScanSkip();
    p.dangerousOnly = true;
  } else {
    p.roots = quickRoots();
    p.limit = kQuickLimit;
  }
  return p;
}

std::optional<ScanPlan> checkSchedule(const AutoScanDeps& d, std::int64_t now) {
  const Settings conf = d.conf();
  std::int64_t interval = 0;
  // Example: weekly is 604800 s; with last 1000 and now 500000 the gap is too short, and from now
  // 605800 a run starts.
  if (conf.Schedule == "daily") interval = 24 * 3600;
  else if (conf.Schedule == "weekly") interval = 7 * 24 * 3600;
  else return std::nullopt;
  const std::int64_t last = loadSched(d.schedFile);
  // A stored time in the future (a clock set back) counts as "not yet".
  if (last != 0 && now - last < interval) return std::nullopt;
  if (d.running()) return std::nullopt;
  // Stored before the run starts, so a run that crashes the process is not
  // started again at every restart.
  saveSched(d.schedFile, now);
  ScanPlan plan = scheduledPlan(conf.SchedMode);
  d.notify("Kestrane", "סריקה מתוזמנת התחילה.");
  d.start(plan, nullptr);
  return plan;
}

void SchedulerLoop::pass(const AutoScanDeps& d, TimePoint now) {
  if (now < next_) return;
  // next_ moves before the check, so checks stay kSchedEvery apart whatever the check decides.
  next_ = now + kSchedEvery;
  (void)checkSchedule(d, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

bool onUSBInserted(const AutoScanDeps& d, const std::string& root) {
  if (d.running()) return false;
  std::string shown = root;
  while (shown.size() > 1 && (shown.back() == '\\' || shown.back() == '/')) shown.pop_back();
  d.notify("Kestrane", "דיסק-און-קי זוהה (" + shown + ") — סורק...");
  ScanPlan plan;
  plan.roots = {root};
  plan.limit = kUsbLimit;
  plan.source = "usb";
  d.start(std::move(plan), d.showScanTab);
  return true;
}

std::vector<std::string> UsbWatch::pass(const AutoScanDeps& d, const std::vector<std::string>& drives) {
  std::vector<std::string> started;
  const std::set<std::string> now(drives.begin(), drives.end());
  // The first look only records the drives; after it, the setting is read again for each new root,
  // and a drive missing at one look and back at the next counts as new.
  if (primed_) {
    for (const auto& root : drives) {
      if (prev_.contains(root)) continue;
      if (!d.conf().USBScan) continue;
      if (onUSBInserted(d, root)) started.push_back(root);
    }
  }
  primed_ = true;
  prev_ = now;
  return started;
}

}  // namespace kes
