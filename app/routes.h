// The route table of the local API and the handlers behind it, grouped by
// feature. Each handler is made from the stores it uses and nothing else.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/report.h"
#include "app/selfinstall.h"
#include "core/events.h"
#include "core/settings.h"
#include "engine/history.h"
#include "engine/scanrun.h"
#include "hygiene/autoruns.h"
#include "hygiene/defender.h"
#include "netshield/actions.h"
#include "netshield/netshield.h"
#include "netshield/warp.h"
#include "platform/platform.h"
#include "realtime/quarantine.h"
#include "realtime/realtime.h"
#include "realtime/watch.h"
#include "stealer/extensions.h"

namespace kes {

struct App;

// Every route of the local API in registration order: path, method rule
// and handler. Api::install applies the guard and the method rule.
std::vector<Route> routeTable(App& app);

// ---- the shell -------------------------------------------------------------

// The page: the embedded document with the icon, and its security headers.
Handler pageHandler(const std::string& iconB64);
Handler pingHandler();
// Opens the app window at `appURL` (read when the request comes).
Handler showHandler(const std::string& appURL);

// What the status answer is read from, each under its owner's lock.
struct StatusSources {
  const ScanRuns& scans;
  const AlertsList& alerts;
  const SettingsStore& settings;
  const EventLog& events;
  const ProfileWatcher& watcher;
  const NetStore& net;
};
// The answer of /api/status after the scan record's keys `scan`.
Json statusJson(const StatusSources& s, Json scan);
// The whole answer of /api/status as JSON.
Json statusJson(const StatusSources& s);
// The answer of /api/status as text: the scan's results list is spliced in
// as the scan runs keep it written, never rebuilt per answer.
std::string statusText(const StatusSources& s);
Handler statusHandler(StatusSources s);

Handler settingsHandler(SettingsStore& settings);
// Whether a path is excluded and by which rule: {"excluded":false}, or
// {"excluded":true,"kind":"folder"|"file"|"extension","rule":<as written>},
// or kind "builtin" for the places real-time protection never watches.
Json exclusionCheck(const Exclusions& excl, const std::string& path);
Handler exclusionCheckHandler(const SettingsStore& settings);
Handler eventDoneHandler(EventLog& events);
// Answers, then runs `beforeExit`, removes the instance file and ends the process.
Handler quitHandler(std::filesystem::path instanceFile, std::function<void()> beforeExit);

// ---- scan runs, history and quarantine -------------------------------------

Handler scanHandler(ScanRuns& scans);
Handler scanPathHandler(ScanRuns& scans, const std::string& appURL);
// Stops the run under way: ok once it has ended, the error "idle" when no
// run was going on.
Handler scanStopHandler(ScanRuns& scans);
Handler historyHandler(History& history);
Handler historyClearHandler(History& history);
// Whether the program itself reported exactly this path: a kept result of
// the last scan run, a real-time alert or an event. The stores are asked
// one after the other, each under its own lock.
bool programReported(const ScanRuns& scans, const AlertsList& alerts, const EventLog& events,
                     const std::string& path);
// Marks the reported results with exactly this path isolated, in the scan
// record and in the alerts list, one after the other.
void markReportedIsolated(ScanRuns& scans, AlertsList& alerts, const std::string& path);
// Only files the program itself reported (programReported) are moved.
Handler quarantineHandler(ScanRuns& scans, AlertsList& alerts, const EventLog& events,
                          Quarantine& quarantine);
Handler qforceHandler(Quarantine& quarantine);
Handler qlistHandler(Quarantine& quarantine);
Handler qrestoreHandler(Quarantine& quarantine);
Handler qdeleteHandler(Quarantine& quarantine);

// ---- processes -------------------------------------------------------------

// The process operation the stop route uses (tests put a fake in).
using KillImage =
    std::function<std::expected<void, platform::KillRefusal>(int pid, std::string_view image)>;
inline constexpr const char* kNotAllowed = "not allowed";
inline constexpr const char* kProcGone = "the program is no longer running";
// Stops the process of a "process" event, only while it still runs the
// event's image, then marks the event done and quarantines the image.
Handler killHandler(EventLog& events, AlertsList& alerts, Quarantine& quarantine,
                    KillImage kill = platform::killRunningImage);

// ---- the network shield ----------------------------------------------------

// The stored network record; with the query "refresh=1", a refresh first,
// waited for. `sources` is where that refresh reads (tests put fakes in).
Handler netHandler(NetStore& store, const BlockedPorts& blocked, NetSources sources = systemSources());
// Stops the process of the body's PID through the guarded stop.
Handler killPidHandler(KillDeps deps = {});
// Runs the body's network action; after one that succeeded the deps' refresh
// is started.
Handler netActionHandler(NetActionDeps deps);
// The WARP client's state with the install's; connect and disconnect, each
// followed by a refresh of the network record after `settle` in a task of
// its own (`later` starts it); the install.
using LaterRefresh = std::function<void(std::chrono::seconds settle)>;
Handler warpHandler(WarpDeps deps, const WarpInstaller& installer);
Handler warpConnectHandler(WarpDeps deps, LaterRefresh later);
Handler warpDisconnectHandler(WarpDeps deps, LaterRefresh later);
Handler warpInstallHandler(WarpDeps deps, WarpInstaller& installer);

// ---- stealer shield and extension audit ------------------------------------

// The Discord loaders and the extensions compared with the baseline.
Handler stealerHandler(ExtBaseline& baseline);
// Repairs a current Discord loader after backing it up into `backupDir`.
Handler stealerRepairHandler(std::filesystem::path backupDir);
Handler stealerApproveHandler(ExtBaseline& baseline);
// The read-only extension audit.
Handler extensionsHandler();
// ---- autostart entries -------------------------------------------------------

// The inventory as "items"; refreshed first with the query "refresh=1" or
// while it is empty.
Handler autorunsHandler(AutorunStore& store);
// Accepts the body's Key into the baseline; always ok.
Handler autorunApproveHandler(AutorunStore& store);
// Disables the body's Key; answered through okErr.
Handler autorunDisableHandler(AutorunStore& store, QuarantineFile quarantine);

// ---- Defender ----------------------------------------------------------------

// Whether the scanner is there, the job state, the recent detections (read
// afresh) and Defender's state from the stored network record.
Handler defenderHandler(const DefenderJobs& jobs, const NetStore& net,
                        std::function<std::vector<DefThreat>()> threats = defenderThreats);
// Starts the body's Kind ("quick", "full", "update"); "bad kind" otherwise.
Handler defenderRunHandler(DefenderJobs& jobs);

// ---- report export and uninstall ----------------------------------------------

// What a report is read from, each under its owner's lock, and where it goes.
struct ReportSources {
  const ScanRuns& scans;
  const SettingsStore& settings;
  const NetStore& net;
  const AutorunStore& autoruns;
  std::function<std::vector<ExtInfo>()> extensions = [] { return scanExtensions(); };
  std::function<std::vector<DefThreat>()> defThreats = defenderThreats;
  std::function<std::filesystem::path()> folder = platform::desktopDir;
};
// The report's data, copied from the stores now (the extension audit run afresh).
ReportData collectReport(const ReportSources& s);
// Builds the report now and writes it into the desktop folder; its path or
// the write error.
std::expected<std::filesystem::path, Error> exportReport(const ReportSources& s);
// Writes the report to the desktop: {"ok":true,"path":...} or the write error.
Handler reportExportHandler(ReportSources s);

// Removes the program's entries and files, answers {"ok":true}, then ends
// the process about 300 ms later, removing its files once more just
// before.
Handler uninstallHandler(SelfDeps self);

}  // namespace kes
