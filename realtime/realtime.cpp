#include "realtime/realtime.h"

#include <thread>

#include "engine/scan.h"
#include "realtime/watch.h"

namespace kes {

namespace {

Finding finding(std::string sev, std::string code, std::string he, std::string en) {
  Finding f;
  f.Sev = std::move(sev);
  f.Code = std::move(code);
  f.He = std::move(he);
  f.En = std::move(en);
  return f;
}

}  // namespace

void AlertsList::append(std::shared_ptr<FileResult> r) {
  std::lock_guard lk(mu_);
  list_.push_back(std::move(r));
  if (list_.size() > kMax) list_.erase(list_.begin(), list_.end() - static_cast<std::ptrdiff_t>(kMax));
}

std::vector<FileResult> AlertsList::snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<FileResult> out;
  out.reserve(list_.size());
  for (const auto& r : list_) out.push_back(*r);
  return out;
}

Json AlertsList::json() const {
  std::lock_guard lk(mu_);
  if (list_.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& r : list_) a.push_back(toJson(*r));
  return a;
}

bool AlertsList::contains(std::string_view path) const {
  std::lock_guard lk(mu_);
  for (const auto& r : list_)
    if (r->Path == path) return true;
  return false;
}

void AlertsList::markIsolated(std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto& r : list_)
    if (r->Path == path) r->Isolated = true;
}

void AlertsList::setIsolated(FileResult& r) {
  std::lock_guard lk(mu_);
  r.Isolated = true;
}

std::size_t AlertsList::size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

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

void handleThreat(const ThreatDeps& deps, std::optional<FileResult> result,
                  const std::string& source, const std::string& titleHe,
                  const std::string& titleEn) {
  if (!result) return;
  // Shared from here on: the alerts list holds this very record.
  auto r = std::make_shared<FileResult>(std::move(*result));
  const Settings conf = deps.settings ? deps.settings() : Settings{};

  int layers = 1;
  if (conf.Defender) {
    if (deps.defender) deps.defender(*r);
    ++layers;  // counts whether or not Defender answered
  }
  if (deps.cloud) {
    CloudVerdict v = deps.cloud(*r);
    if (v.answered) {
      if (!v.known) {
        r->add(finding("info", "mb_clean", "MalwareBazaar: לא מוכר כנוזקה",
                       "MalwareBazaar: not known as malware"));
        r->finish();
      }
      ++layers;
    }
  }
  if (conf.Cloud && !conf.VTKey.empty() && deps.virusTotal) {
    if (deps.virusTotal(*r, conf.VTKey)) ++layers;
  }

  const std::string base = baseName(r->Path);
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

  if (deps.alerts) deps.alerts->append(r);
  if (deps.history) deps.history(*r, source);

  const bool dangerous = r->Verdict == "dangerous";
  std::string he = titleHe + ": " + base;
  std::string en = titleEn + ": " + base;
  if (conf.AutoQ && dangerous && deps.quarantine) {
    auto q = deps.quarantine(r->Path);
    if (q) {
      if (deps.alerts)
        deps.alerts->setIsolated(*r);
      else
        r->Isolated = true;
      he += " — הועבר לבידוד אוטומטית";
      en += " — automatically quarantined";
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

void watchScan(const ThreatDeps& deps, const FileScan& scan, const std::string& path) {
  auto res = scan(path);
  if (!res || !*res) return;
  handleThreat(deps, std::move(**res), kWatchSource, kWatchTitleHe, kWatchTitleEn);
}

void startProtection(const ProtectionParts& parts) {
  FilePipeline* p = parts.pipeline;
  if (!p) return;
  std::thread([p, scan = parts.scanTask] { fileProcessorLoop(*p, scan); }).detach();
  std::thread([p, conf = parts.settings] { filePollerLoop(*p, conf); }).detach();
  std::thread([p] { profileWatcherLoop(*p); }).detach();
}

}  // namespace kes
