// The plain-text report the settings tab exports to the desktop: the
// switches, the last scan run with its findings, the risky open ports and
// browser extensions, new autostart entries and Defender's detections.
// English only, CR LF line ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/result.h"
#include "hygiene/autoruns.h"
#include "hygiene/defender.h"
#include "netshield/netstatus.h"
#include "platform/error.h"
#include "stealer/audit.h"

namespace kes {

// What one report shows, copied from the stores before it is written.
struct ReportData {
  Settings conf;
  std::int64_t scanned = 0;
  std::vector<std::shared_ptr<FileResult>> results;  // the last run's kept results, in order
  std::vector<PortInfo> ports;                        // risky listening ports
  std::vector<ExtInfo> extensions;                    // the audit, every level
  std::vector<Autorun> autoruns;                      // the inventory; new entries are listed
  bool defKnown = false;                              // Defender's real-time state could be read
  bool defRealtime = false;
  std::vector<DefThreat> defThreats;                  // Defender's recent detections
};

// The report's text for `local` (the moment of the export, local time).
std::string reportText(const ReportData& d, const std::tm& local);
// "Kestrane-Report-2026-12-16_0741.txt" for that moment.
std::string reportFileName(const std::tm& local);

// Writes the report into `folder` (mode 0644, replacing one of the same
// name) and returns its full path, or the write error.
std::expected<std::filesystem::path, Error> writeReport(const ReportData& d, const std::tm& local,
                                                        const std::filesystem::path& folder);

}  // namespace kes
