/*
 * Turns scan results into alerts, history entries, events and automatic quarantine, and builds the
 * background workers of real-time protection. AlertsList keeps recent flagged results under one
 * mutex, each with a ticket from append. handleThreat runs the optional Defender, cloud and
 * VirusTotal layers on a result. A clean result then yields only a "checked" event; any other
 * verdict goes to alerts and history, may be quarantined, and raises an alert event. watchScan
 * feeds watcher scans into handleThreat, and protectionWorkers wires the pipeline, poller,
 * watchers and worker pools into one list.
 */
#include "realtime/realtime.h"


#include "engine/scan.h"
#include "realtime/watch.h"

namespace kes {

namespace {

// Builds a Finding from a severity, a code and its Hebrew and English texts.
Finding finding(std::string sev, std::string code, std::string he, std::string en) {
  Finding f;
  f.Sev = std::move(sev);
  f.Code = std::move(code);
  f.He = std::move(he);
  f.En = std::move(en);
  return f;
}

}  // namespace

// Each result gets the next ticket; past kMax entries the oldest are dropped from the front, so an
// older ticket may no longer match anything in markIsolated.
std::uint64_t AlertsList::append(FileResult r) {
  std::lock_guard lk(mu_);
  list_.push_back({++next_, std::move(r)});
  while (list_.size() > kMax) list_.pop_front();
  return next_;
}

std::vector<FileResult> AlertsList::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<FileResult> out;
  out.reserve(list_.size());
  for (const auto& e : list_) out.push_back(e.result);
  return out;
}

Json AlertsList::json() const {
  std::lock_guard lk(mu_);
  // An empty list answers null rather than an empty array.
  if (list_.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : list_) a.push_back(toJson(e.result));
  return a;
}

bool AlertsList::contains(std::string_view path) const {
  std::lock_guard lk(mu_);
  for (const auto& e : list_)
    if (e.result.Path == path) return true;
  return false;
}

// Marks every entry with this path, since one path can be appended more than once.
void AlertsList::markIsolated(std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto& e : list_)
    if (e.result.Path == path) e.result.Isolated = true;
}

// Marks only the entry of this ticket, leaving other alerts for the same path unchanged.
void AlertsList::markIsolated(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  for (auto& e : list_)
    if (e.ticket == ticket) e.result.Isolated = true;
}

std::size_t AlertsList::size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

// answered holds only for the outcome "ok"; known needs an entry for this hash with Known set, so
// a missing table leaves it false.
CloudVerdict cloudOpinion(const CloudClient& client, bool cloudOn, FileResult& r) {
  CloudLookup l = cloudLookup(client, cloudOn, {r.SHA256});
  applyCloud(r, l.table);
  CloudVerdict v;
  v.answered = l.outcome == "ok";
  if (l.table) {
    auto it = l.table->find(r.SHA256);
    v.known = it != l.table->end() && it->second.Known;
  }
  return v;
}

Status vtOpinion(VtClient& client, FileResult& r, const std::string& key) {
  auto o = vtLookup(client, r.SHA256, key);
  // A failed lookup answers the error and leaves r unchanged.
  if (!o) return failure(o.error());
  applyVT(r, *o);
  return {};
}

void handleThreat(const ThreatDeps& deps, std::optional<FileResult> result,
                  const std::string& source, const std::string& titleHe,
                  const std::string& titleEn) {
  if (!result) return;
  FileResult* r = &*result;
  // Settings are read once per threat; without a settings source the defaults apply.
  const Settings conf = deps.settings ? deps.settings() : Settings{};

  // The count shown in the clean event: with Defender on, a cloud answer and a VirusTotal success
  // it reaches 4.
  int layers = 1;
  if (conf.Defender) {
    if (deps.defender) deps.defender(*r);
    ++layers;  // counts whether or not Defender answered
  }
  if (deps.cloud) {
    CloudVerdict v = deps.cloud(*r);
    if (v.answered) {
      // A cloud answer that does not know the hash adds an info finding and recomputes the result
      // through finish(), which may change the verdict.
      if (!v.known) {
        r->add(finding("info", "mb_clean", "MalwareBazaar: לא מוכר כנוזקה",
                       "MalwareBazaar: not known as malware"));
        r->finish();
      }
      ++layers;
    }
  }
  if (conf.Cloud && !conf.VTKey.empty() && deps.virusTotal) {
    // VirusTotal counts as a layer only when its lookup succeeds.
    if (deps.virusTotal(*r, conf.VTKey)) ++layers;
  }

  const std::string base = baseName(r->Path);
  // A clean result gets a "checked" event only: no alert, history entry or quarantine.
  if (r->Verdict == "clean") {
    Event e;
    e.Kind = "checked";
    e.Sev = "info";
    e.He = "נבדק ב-" + std::to_string(layers) + " שכבות ונמצא תקין: " + base;
    e.En = "Checked by " + std::to_string(layers) + " layers and found clean: " + base;
    e.Path = r->Path;
    if (deps.events) deps.events->addEvent(std::move(e));
    return;
  }

  // The ticket lets the isolated mark reach this exact entry.
  std::optional<std::uint64_t> listed;
  if (deps.alerts) listed = deps.alerts->append(*r);
  if (deps.history) deps.history(*r, source);

  const bool dangerous = r->Verdict == "dangerous";
  std::string he = titleHe + ": " + base;
  std::string en = titleEn + ": " + base;
  // Only a "dangerous" verdict is quarantined automatically, and only with AutoQ on and a
  // quarantine callback set.
  if (conf.AutoQ && dangerous && deps.quarantine) {
    auto q = deps.quarantine(r->Path);
    if (q) {
      r->Isolated = true;
      if (listed) deps.alerts->markIsolated(*listed);
      he += " — הועבר לבידוד אוטומטית";
      en += " — automatically quarantined";
      // An engaged answer means the file was isolated; a true value adds that the original is
      // locked and removed after a restart.
      if (*q) {
        he += " (המקור נעול ויימחק אחרי הפעלה מחדש)";
        en += " (the original is locked and will be removed after a restart)";
      }
    }
  }
  Event e;
  e.Kind = "file";
  e.Sev = dangerous ? "critical" : "med";
  e.He = std::move(he);
  e.En = std::move(en);
  e.Path = r->Path;
  if (deps.events) deps.events->alert(std::move(e));
}

// Answers false only when the scan itself failed; true whether or not it produced a result.
bool watchScan(const ThreatDeps& deps, const FileScan& scan, const std::string& path) {
  auto res = scan(path);
  if (!res) return false;
  if (*res) handleThreat(deps, std::move(**res), kWatchSource, kWatchTitleHe, kWatchTitleEn);
  return true;
}

std::vector<Worker> protectionWorkers(const ProtectionParts& parts) {
  std::vector<Worker> list;
  FilePipeline* p = parts.pipeline;
  // Without a pipeline no workers are made, not even the process watchers.
  if (!p) return list;
  list.push_back({"file processor", FilePipeline::kTick, false,
                  [p](TimePoint) { (void)p->processPass(); }, nullptr});
  // Held by the closure so the poller's state carries from one pass to the next.
  auto poller = std::make_shared<FilePoller>();
  list.push_back({"file poller", FilePoller::kTick, true,
                  [p, poller, conf = parts.settings](TimePoint) {
                    poller->pass(conf().Protect, watchDirs(),
                                 FilePoller::Queue([p](const std::filesystem::path& f, platform::Folder& in) {
                                   p->queueListed(f, in);
                                 }));
                  },
                  nullptr});
  if (ProfileWatcher* w = parts.watcher)
    list.push_back({"profile watcher", ProfileWatcher::kRetry, true,
                    [w](TimePoint) { (void)w->pass(); }, [w] { w->stop(); }});
  // Each scan worker closes the pipeline when stopped.
  for (int i = 1; i <= FilePipeline::kWorkers; ++i)
    list.push_back({"scan worker " + std::to_string(i), std::chrono::milliseconds(0), true,
                    [p, scan = parts.scanTask](TimePoint) { (void)scanWorkerPass(*p, scan); },
                    [p] { p->close(); }});
  // The process watcher and its check workers are added only when both parts are present.
  if (ProcWatcher* w = parts.procs; w && parts.procChecks) {
    list.push_back({"process watcher", std::chrono::duration_cast<std::chrono::milliseconds>(ProcWatcher::kTick),
                    false, [w, conf = parts.settings](TimePoint) {
                      const Settings s = conf();
                      (void)w->pass(s.Protect, s.Excl);
                    },
                    nullptr});
    ProcChecks* q = parts.procChecks;
    for (int i = 1; i <= ProcChecks::kWorkers; ++i)
      list.push_back({"process check " + std::to_string(i), std::chrono::milliseconds(0), true,
                      [q, deps = parts.procDeps](TimePoint) { (void)procCheckPass(*q, deps); },
                      [q] { q->close(); }});
  }
  return list;
}

}  // namespace kes
