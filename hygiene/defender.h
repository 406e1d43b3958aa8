// Microsoft Defender's command-line scanner as a second opinion on a file.
#pragma once

#include <filesystem>
#include <string>

#include "core/cmd.h"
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

}  // namespace kes
