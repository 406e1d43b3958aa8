/*
 * Runs Defender's command-line scanner on one file and adds its answer to a FileResult as one more
 * finding: mpCmdRun finds the scanner, parseDefenderScan reads its output, and applyDefender
 * records it and recomputes the verdict.
 */
#include "hygiene/defender.h"

#include <re2/re2.h>

#include "core/text.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path mpCmdRun() {
  const std::string pf = platform::env("ProgramFiles");
  if (pf.empty()) return {};
  fs::path p = platform::fsPath(pf) / "Windows Defender" / "MpCmdRun.exe";
  std::error_code ec;
  // A failed existence check counts as missing too, so defenderScan then gives no valid answer.
  if (!fs::exists(p, ec)) return {};
  return p;
}

std::vector<std::string> defenderScanArgs(const std::string& path) {
  return {"-Scan", "-ScanType", "3", "-File", path, "-DisableRemediation"};
}

DefenderAnswer parseDefenderScan(const CmdResult& r) {
  static const RE2 kThreat("(?i)threat\\s*:\\s*(.+)");
  std::string name;
  // A threat line anywhere in the output wins over the exit code.
  if (RE2::PartialMatch(r.out, kThreat, &name)) return {std::string(trimSpace(name)), true};
  if (r.err && r.err->exitCode() == 2) return {"Threat", true};
  // No name and no exit code 2: valid only when the command succeeded, so applyDefender ignores
  // any other failure.
  return {"", r.ok()};
}

DefenderAnswer defenderScan(const std::string& path) {
  const fs::path exe = mpCmdRun();
  if (exe.empty()) return {};
  return parseDefenderScan(runCmd(120s, platform::utf8(exe), defenderScanArgs(path)));
}

void applyDefender(FileResult& r, const DefenderAnswer& a) {
  if (!a.valid) return;
  if (!a.name.empty())
    r.add({"critical", "defender", "Windows Defender זיהה: " + a.name,
                  "Windows Defender detected: " + a.name});
  else
    r.add({"info", "defender_clean", "Windows Defender בדק ולא מצא נוזקה מוכרת",
                  "Windows Defender checked and found no known malware"});
  r.finish();
}

void defenderOpinion(FileResult& r) { applyDefender(r, defenderScan(r.Path)); }

}  // namespace kes
