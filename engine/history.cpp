/*
 * Keeps a newest-first list of non-clean scan results and mirrors it in a JSON file. Each change
 * goes through insertLocked and changedLocked under mu_. With a positive write delay, a writer
 * thread saves dirty lists in batches; otherwise each change is saved at once. flush, close and
 * the destructor save what is pending, and after close nothing more is written.
 */
#include "engine/history.h"

#include <cstdio>

#include "platform/platform.h"

namespace kes {

namespace {

// An entry's fields in file order.
constexpr auto kHistoryFields = std::tuple{
    field("path", &HistoryEntry::Path),     field("sha256", &HistoryEntry::SHA256),
    field("verdict", &HistoryEntry::Verdict), field("score", &HistoryEntry::Score),
    field("source", &HistoryEntry::Source), field("time", &HistoryEntry::Time),
};

}  // namespace

Json toJson(const HistoryEntry& e) { return encodeFields(e, kHistoryFields); }

// Local time to the minute, without seconds, in the form YYYY-MM-DD HH:MM.
std::string historyTime(TimePoint t) {
  std::tm tm = platform::localTime(Clock::to_time_t(t));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::filesystem::path historyPath() {
  std::filesystem::path base = platform::roamingAppData();
  if (base.empty()) base = platform::standardFolder("USERPROFILE");
  std::filesystem::path dir = base / "TorvelleScanner";
  platform::makeOwnerOnlyDirs(dir);
  return dir / "history.json";
}

History::History(std::filesystem::path file, std::function<TimePoint()> now,
                 std::chrono::milliseconds writeDelay)
    : file_(std::move(file)), now_(std::move(now)), delay_(writeDelay) {
  // Without a positive delay no thread starts, and changedLocked writes synchronously instead.
  if (delay_ > std::chrono::milliseconds::zero()) writer_ = std::thread([this] { writeLoop(); });
}

History::~History() {
  {
    std::lock_guard lk(mu_);
    // Saving here under the lock covers both modes, including the one with no writer thread.
    if (dirty_) saveLocked();
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void History::writeLoop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    // The first change wakes the writer, which then waits out the delay; only stop_ cuts it short.
    // With a 2 s delay, additions 0.5 s and 1.5 s after that change all land in one write.
    wake_.wait(lk, [this] { return stop_ || dirty_; });
    if (stop_) break;
    // Additions made during the delay join this write.
    wake_.wait_for(lk, delay_, [this] { return stop_; });
    if (dirty_) saveLocked();
  }
}

namespace {

// Decodes entries one by one so a damaged file keeps what it holds before the damage.
std::vector<HistoryEntry> decodeEntries(const Json& arr) {
  std::vector<HistoryEntry> out;
  if (!arr.is_array()) return out;
  for (const Json& v : arr) {
    // Decoding stops at the first element that is not an object. A parsed file that is not an
    // array yields an empty list.
    if (!v.is_object()) break;
    HistoryEntry e;
    decodeFields(v, e, kHistoryFields);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void History::load() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  // A missing file leaves the list unchanged; an error reading its status counts as missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return;
  auto text = platform::readFile(file_);
  std::optional<Json> j;
  if (text) j = parseJson(*text);
  if (!j) {
    // A damaged file shows no entries, and it is set aside first so the
    // next scan's save does not destroy what it still holds.
    (void)platform::setAside(file_);
    return;
  }
  list_ = decodeEntries(*j);
  // The list is newest first, so the cap keeps the newest kMax entries.
  if (list_.size() > kMax) list_.resize(kMax);
}

bool History::insertLocked(const FileResult* r, const std::string& source) {
  // Null pointers and clean results are never recorded.
  if (r == nullptr || r->Verdict == "clean") return false;
  HistoryEntry e{r->Path, r->SHA256, r->Verdict, r->Score, source, historyTime(now_())};
  list_.insert(list_.begin(), std::move(e));
  if (list_.size() > kMax) list_.resize(kMax);
  return true;
}

void History::changedLocked() {
  dirty_ = true;
  if (!writer_.joinable()) {
    saveLocked();
    return;
  }
  wake_.notify_all();
}

void History::add(const FileResult* r, const std::string& source) {
  std::lock_guard lk(mu_);
  if (insertLocked(r, source)) changedLocked();
}

void History::addAll(const std::vector<const FileResult*>& rs, const std::string& source) {
  std::lock_guard lk(mu_);
  bool changed = false;
  // insertLocked is on the left of ||, so it runs for every result even after an earlier change.
  // The file is saved once for the whole batch.
  for (const FileResult* r : rs) changed = insertLocked(r, source) || changed;
  if (changed) changedLocked();
}

std::vector<HistoryEntry> History::snapshot() const {
  std::lock_guard lk(mu_);
  return list_;
}

void History::clear() {
  std::lock_guard lk(mu_);
  list_.clear();
  // Clearing saves at once, without waiting for the writer's delay.
  saveLocked();
}

void History::flush() {
  std::lock_guard lk(mu_);
  if (dirty_) saveLocked();
}

void History::close() {
  std::lock_guard lk(mu_);
  if (dirty_) saveLocked();
  // After close, saveLocked only clears dirty_, so later changes stay in memory only.
  closed_ = true;
}

void History::saveLocked() {
  // dirty_ is cleared before the write and whatever the write returns, so the next save comes only
  // after another change.
  dirty_ = false;
  if (closed_) return;
  // The file holds only the items value: an array of entries, or null when the list is empty.
  Json j = historyJson(list_)["items"];
  (void)platform::writeStateFile(file_, dumpJson(j));
}

Json historyJson(const std::vector<HistoryEntry>& list) {
  Json j = Json::object();
  // An empty list is sent as null, not as an empty array.
  if (list.empty()) {
    j["items"] = nullptr;
    return j;
  }
  Json arr = Json::array();
  for (const auto& e : list) arr.push_back(toJson(e));
  j["items"] = std::move(arr);
  return j;
}

}  // namespace kes
