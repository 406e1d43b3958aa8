// Handlers of the settings tab's two actions on the program itself: the
// report export and uninstall.
#include <chrono>
#include <ctime>
#include <thread>

#include "app/routes.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace kes {
using namespace std::chrono_literals;

ReportData collectReport(const ReportSources& s) {
  ReportData d;
  d.conf = s.settings.get();
  {
    // One copy of the record: the count and the list belong together.
    const ScanState st = s.scans.snapshot();
    d.scanned = st.scanned;
    d.results = st.results;
  }
  const NetStatus n = s.net.snapshot();
  d.ports = n.Ports;
  d.defKnown = n.DefKnown;
  d.defRealtime = n.DefRealTime;
  d.autoruns = s.autoruns.snapshot();
  if (s.extensions) d.extensions = s.extensions();
  if (s.defThreats) d.defThreats = s.defThreats();
  return d;
}

std::expected<std::filesystem::path, Error> exportReport(const ReportSources& s) {
  // One moment for the file's name and the report's second line.
  const std::tm local = platform::localTime(std::time(nullptr));
  return writeReport(collectReport(s), local, s.folder());
}

Handler reportExportHandler(ReportSources s) {
  return [s](Call& c) {
    auto written = exportReport(s);
    if (!written) return okErr(c.res, std::unexpected(written.error()));
    jsonOut(c.res, Json{{"ok", true}, {"path", platform::utf8(*written)}});
  };
}

Handler uninstallHandler(SelfDeps self) {
  return [self](Call& c) {
    uninstallSelf(self);
    okErr(c.res, Status{});
    auto end = [self] {
      std::this_thread::sleep_for(300ms);
      // A worker may have written one of the files during the pause.
      removeOwnFiles(self);
      platform::exitNow(0);
    };
    // Without a thread for the pause, the process ends at once.
    if (!spawn(end)) {
      removeOwnFiles(self);
      platform::exitNow(0);
    }
  };
}

}  // namespace kes
