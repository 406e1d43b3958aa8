// Defender's recent detections and its scan and update jobs.
#include "core/text.h"
#include "core/worker.h"
#include "hygiene/defender.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a ThreatID-to-name table first, since each detection carries only the ID; a detection
// whose threat is no longer listed gets no name. The 's' format gives sortable local times.
const char* const kDefenderThreatsScript =
    "$t=@{}; Get-MpThreat -ErrorAction SilentlyContinue | ForEach-Object { $t[[string]$_.ThreatID]=$_.ThreatName };\n"
    "Get-MpThreatDetection -ErrorAction SilentlyContinue | Sort-Object InitialDetectionTime -Descending | "
    "Select-Object -First 15 |\n"
    "ForEach-Object { [pscustomobject]@{name=$t[[string]$_.ThreatID]; time=$_.InitialDetectionTime.ToString('s'); "
    "ok=[bool]$_.ActionSuccess; res=($_.Resources -join '; ')} } | ConvertTo-Json -Compress";

Json defThreatJson(const DefThreat& t) {
  return Json{{"name", t.Name}, {"time", t.Time}, {"ok", t.Ok}, {"res", t.Res}};
}

namespace {
// Searches from the start each time, so a match formed by an earlier removal is removed too.
void removeAll(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}
}  // namespace

std::vector<DefThreat> parseDefenderThreats(std::string_view out) {
  std::string text(trimSpace(out));
  if (text.empty()) return {};
  // ConvertTo-Json prints a single detection as a bare object rather than an array; wrapping it
  // leaves one shape to parse.
  if (text.front() != '[') text = "[" + text + "]";
  auto j = parseJson(text);
  if (!j || !j->is_array()) return {};
  std::vector<DefThreat> list;
  for (const auto& item : *j) {
    // Elements that are not objects are skipped instead of failing the whole list.
    if (!item.is_object()) continue;
    DefThreat t;
    readKey(item, "name", t.Name);
    readKey(item, "time", t.Time);
    readKey(item, "ok", t.Ok);
    readKey(item, "res", t.Res);
    removeAll(t.Res, "containerfile:_");
    removeAll(t.Res, "file:_");
    list.push_back(std::move(t));
  }
  return list;
}

std::vector<DefThreat> defenderThreats() {
  const CmdResult r = ps(30s, kDefenderThreatsScript);
  if (!r.ok()) return {};
  return parseDefenderThreats(r.out);
}

std::vector<std::string> defenderJobArgs(const std::string& kind) {
  if (kind == "quick") return {"-Scan", "-ScanType", "1"};
  if (kind == "full") return {"-Scan", "-ScanType", "2"};
  if (kind == "update") return {"-SignatureUpdate"};
  return {};
}

std::chrono::milliseconds defenderJobTimeout(const std::string& kind) {
  if (kind == "quick") return 2h;
  if (kind == "full") return 12h;
  // The update and any unknown kind share the 10-minute limit; an unknown kind has no arguments
  // anyway.
  return 10min;
}

// MpCmdRun ends with code 2 when it found threats.
bool foundThreats(const CmdResult& r) { return r.err && r.err->exitCode() == 2; }

Status DefenderJobs::start(const std::string& kind) {
  // The scanner is looked up before the lock is taken, so a missing scanner is reported even while
  // a job runs.
  const fs::path exe = deps_.scanner ? deps_.scanner() : fs::path{};
  if (exe.empty()) return std::unexpected(Error("defender not found"));
  {
    std::lock_guard lock(mu_);
    if (!st_.job.empty()) return std::unexpected(Error("busy"));
    // Claiming the slot under the lock, before spawning, makes a concurrent start see "busy".
    st_.job = kind;
  }
  if (!spawn([this, kind, exe] { runJob(kind, exe); })) {
    std::lock_guard lock(mu_);
    // Frees the slot so that later starts are not refused as busy.
    st_.job.clear();
    return std::unexpected(Error("no thread for the job"));
  }
  return {};
}

DefenderJobs::State DefenderJobs::state() const {
  std::lock_guard lock(mu_);
  return st_;
}

void DefenderJobs::runJob(const std::string& kind, const fs::path& exe) {
  CmdResult r = deps_.run(defenderJobTimeout(kind), platform::utf8(exe), defenderJobArgs(kind));
  if (kind == "update" && !r.ok()) {
    // The unelevated update failed: the elevated cmdlet's result counts.
    Status up = deps_.elevated ? deps_.elevated("Update-MpSignature") : std::unexpected(Error("no elevation"));
    // The elevated status replaces the whole result: empty output plus its error, if any, so
    // r.ok() now follows the elevated run.
    r = CmdResult{"", up ? std::nullopt : std::optional<Error>(up.error())};
  }
  const bool threats = foundThreats(r);
  if (threats && deps_.events) {
    Event e;
    e.Kind = "file";
    e.Sev = "critical";
    e.He = "Windows Defender מצא איום בסריקה — פרטים בלשונית ההגנה בזמן אמת";
    e.En = "Windows Defender found a threat during the scan — details in the Real-time protection tab";
    deps_.events->alert(std::move(e));
  }
  {
    std::lock_guard lock(mu_);
    st_.job.clear();
    // Exit code 2 is a failed command but a finished scan, so a job that found threats counts as
    // "ok".
    st_.last = r.ok() || threats ? "ok" : "fail";
  }
  // Runs after the slot is freed and in its own task, so the refresh never delays the next start;
  // a failed spawn is ignored.
  if (deps_.after) (void)spawn(deps_.after);
}

}  // namespace kes
