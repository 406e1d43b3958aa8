// Microsoft Defender's command-line scanner as a second opinion on a file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmd.h"
#include "core/events.h"
#include "core/json.h"
#include "engine/result.h"

namespace kes {

// What Defender said about one file: the threat name (empty when none) and
// whether the answer counts at all.
struct DefenderAnswer {
  std::string name;
  bool valid = false;

  bool operator==(const DefenderAnswer&) const = default;
};

// The scanner's path (ProgramFiles\Windows Defender\MpCmdRun.exe), or an
// empty path when the file does not exist.
std::filesystem::path mpCmdRun();

// The arguments of a report-only custom scan of one file.
std::vector<std::string> defenderScanArgs(const std::string& path);

// Reads the scanner's answer: the text after the first "threat:" (any
// case) to the end of its line, trimmed; else "Threat" for exit status 2;
// else no name, valid exactly when the command succeeded.
DefenderAnswer parseDefenderScan(const CmdResult& r);

// Scans one file with the scanner (120 s time-out); not valid when the
// scanner is missing.
DefenderAnswer defenderScan(const std::string& path);

// Adds the answer to `r` ("defender" with the name, or "defender_clean")
// and recomputes the verdict; an invalid answer changes nothing.
void applyDefender(FileResult& r, const DefenderAnswer& a);

// defenderScan of the result's path, applied to it.
void defenderOpinion(FileResult& r);

// ---- Defender's detections and jobs -------------------------------------

// One recent detection.
struct DefThreat {
  std::string Name;  // empty when Defender no longer lists the threat
  std::string Time;  // local, sortable: 2026-12-16T03:20:00
  bool Ok = false;   // Defender's action on it succeeded
  std::string Res;   // the resources, "; "-joined, type prefixes removed

  bool operator==(const DefThreat&) const = default;
};

Json defThreatJson(const DefThreat& t);

// The PowerShell script that prints the 15 newest detections as JSON.
extern const char* const kDefenderThreatsScript;

// Reads the script's output: a bare object is a list of one, anything that
// does not decode is no list, "containerfile:_" and "file:_" are removed.
std::vector<DefThreat> parseDefenderThreats(std::string_view out);

// The recent detections through PowerShell (30 s); empty when it fails.
std::vector<DefThreat> defenderThreats();

// The scanner's arguments and time-out for a job of `kind` ("quick",
// "full", "update"); an empty list for any other kind.
std::vector<std::string> defenderJobArgs(const std::string& kind);
std::chrono::milliseconds defenderJobTimeout(const std::string& kind);

// Whether a finished job's command said threats were found (exit code 2).
bool foundThreats(const CmdResult& r);

// What a job needs: the scanner's path, how to run a command (runCmd in
// the program), the elevated fallback of the signature update, where
// the alert goes and what runs after every job (a network refresh).
struct DefenderJobDeps {
  std::function<std::filesystem::path()> scanner = mpCmdRun;
  std::function<CmdResult(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)> run =
      runCmd;
  std::function<Status(std::string_view)> elevated = runElevated;
  EventLog* events = nullptr;
  std::function<void()> after;
};

// The one Defender job at a time: the kind running now and the last
// outcome ("ok", "fail", or empty), under one lock never held across a
// command.
class DefenderJobs {
 public:
  struct State {
    std::string job;
    std::string last;
  };
  using Deps = DefenderJobDeps;

  explicit DefenderJobs(Deps deps = {}) : deps_(std::move(deps)) {}

  // Starts a job of `kind` in a task of its own and returns at once;
  // "defender not found" without the scanner, "busy" while one runs.
  Status start(const std::string& kind);
  State state() const;

 private:
  void runJob(const std::string& kind, const std::filesystem::path& exe);

  Deps deps_;
  mutable std::mutex mu_;
  State st_;
};

}  // namespace kes
