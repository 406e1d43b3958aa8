// Wiring of real-time protection: threat handling's dependencies taken from
// the process's stores, and the start of the protection workers.
#include "app/app.h"
#include "engine/scan.h"
#include "hygiene/defender.h"
#include "realtime/realtime.h"
#include "realtime/watch.h"

namespace kes {
namespace fs = std::filesystem;

bool watchCandidate(const fs::path& path) {
  std::error_code ec;
  fs::directory_entry entry(path, ec);
  if (ec) return false;
  return candidate(path, entry);
}

ThreatDeps threatDeps(App& app) {
  ThreatDeps d;
  d.settings = [&app] { return app.settings.get(); };
  d.defender = [](FileResult& r) { defenderOpinion(r); };
  d.cloud = [&app](FileResult& r) { return cloudOpinion(app.cloud, app.settings.get().Cloud, r); };
  // VirusTotal joins here when its lookup exists; until then it is not asked.
  d.virusTotal = nullptr;
  d.history = [&app](const FileResult& r, const std::string& source) { app.history.add(r, source); };
  d.quarantine = [&app](const std::string& path) -> std::expected<bool, std::string> {
    auto q = app.quarantine.quarantine(path);
    if (!q) return std::unexpected(q.error());
    return q->Pending;
  };
  d.events = &app.events;
  d.alerts = &app.alerts;
  return d;
}

void startAppProtection(App& app) {
  app.threats = threatDeps(app);
  ProtectionParts parts;
  parts.pipeline = &app.pipeline;
  parts.settings = [&app] { return app.settings.get(); };
  parts.scanTask = [&app](const std::string& path) {
    watchScan(app.threats, [](const std::string& p) { return scanFile(p); }, path);
  };
  startProtection(parts);
}

}  // namespace kes
