// The stores and values of one running process, wired once in main.
#pragma once

#include <filesystem>
#include <string>

#include "app/api.h"
#include "app/selfinstall.h"
#include "core/events.h"
#include "core/settings.h"
#include "app/score.h"
#include "engine/scanrun.h"
#include "engine/history.h"
#include "engine/vt.h"
#include "hygiene/autoruns.h"
#include "hygiene/defender.h"
#include "core/notify.h"
#include "core/worker.h"
#include "netshield/netshield.h"
#include "netshield/warp.h"
#include "realtime/quarantine.h"
#include "realtime/realtime.h"
#include "realtime/watch.h"
#include "stealer/extensions.h"

namespace kes {

struct App {
  explicit App(std::filesystem::path dir, TimePoint start, std::string tok);

  std::filesystem::path dataDir;
  std::filesystem::path instanceFile;
  std::string token;
  std::string appURL;
  std::string iconB64;

  Activity activity;
  SettingsStore settings;
  Notifier notifier;
  EventLog events;
  Api api;
  History history;
  ScanCache verdicts;
  CloudClient cloud;
  VtClient vt;
  ScanRuns scans;
  Quarantine quarantine;
  AlertsList alerts;
  FilePipeline pipeline;
  ProfileWatcher watcher;
  VerdictCache procCache;
  ProcChecks procChecks;
  ProcWatcher procWatcher{procCache, procChecks};
  NetStore net;
  BlockedPorts blockedPorts;
  WarpInstaller warpInstaller;
  ExtBaseline extBaseline;
  AutorunStore autoruns;
  DefenderJobs defenderJobs;
  SelfDeps self;  // the program's own entries and files (autostart, menu, uninstall)
  ThreatDeps threats;  // set by startWorkers
  Workers workers;
};

// Right before the process ends: writes what the stores still hold only in
// memory and stops their writes.
void closeStores(App& app);

// The walked paths a run of `plan` passes by: the user's exclusions, less
// the folder rules that cover a root the user named. None when there are
// no rules.
std::function<bool(const std::string&)> scanExclusions(const Exclusions& excl, const ScanPlan& plan);

// Installs the route table (app/routes.h) on `app.api`.
void registerRoutes(App& app);

// Whether a settled file is worth a real-time scan (the scan runs' test),
// or could not be read.
FilePipeline::Check watchCandidate(const std::filesystem::path& path);
// The local scan of one file through the process's verdict cache, for
// real-time protection, the process and autorun watchers (written now and
// then; scan runs write it at their end).
std::expected<std::optional<FileResult>, Error> cachedLocalScan(App& app, const std::string& path);
// Threat handling's dependencies, taken from the process's stores.
ThreatDeps threatDeps(App& app);
// Moves a file into the quarantine store (a disabled Startup entry).
QuarantineFile quarantineFile(App& app);
// The network shield's loops' parts, taken from the process's stores.
NetParts netParts(App& app);
// What the scheduler and the USB watcher start their runs through.
struct AutoScanDeps;
AutoScanDeps autoScanDeps(App& app);
// Every background worker of the process, in start order: protection's,
// the network shield's, then the quarantine's pending deletions and the
// idle watchdog.
std::vector<Worker> appWorkers(App& app);
// Wires threat handling, starts every worker of the list, then the one-off
// load of the blocked ports.
void startWorkers(App& app);

}  // namespace kes
