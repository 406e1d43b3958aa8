// The stores of one running process, built in the order they depend on
// each other.
#include "app/app.h"

#include "core/text.h"
#include "hygiene/defender.h"
#include "platform/platform.h"
#include "ui/embedded.h"

namespace kes {

App::App(std::filesystem::path dir, TimePoint start, std::string tok)
    : dataDir(std::move(dir)),
      instanceFile(dataDir / "instance.json"),
      token(std::move(tok)),
      iconB64(base64Encode(ui::iconPng())),
      activity(start),
      settings(dataDir / "settings.json", dataDir),
      notifier([this] { return settings.get().Notify; }),
      events([this](const std::string& t, const std::string& b) { notifier.notify(t, b); },
             [this] { return settings.get().Notify; }),
      api(token, activity),
      history(historyPath(), Clock::now, History::kWriteDelay),
      verdicts(dataDir / "scancache.json", engineVersion()),
      scans([this] {
        ScanDeps d;
        d.conf = [this] { return settings.get(); };
        d.cloud = &cloud;
        d.history = &history;
        d.cache = &verdicts;
        d.notify = [this](const std::string& t, const std::string& b) { notifier.notify(t, b); };
        d.defender = [](FileResult& r) { defenderOpinion(r); };
        d.exclusions = [this](const ScanPlan& plan) { return scanExclusions(settings.get().Excl, plan); };
        return d;
      }()),
      quarantine(qDir()),
      pipeline([this] { return settings.get(); }, watchCandidate),
      watcher(pipeline, platform::standardFolder("USERPROFILE")),
      extBaseline(dataDir / "extensions.json"),
      autoruns(dataDir),
      defenderJobs([this] {
        DefenderJobs::Deps d;
        d.events = &events;
        // The signature age and real-time state shown after a job are current.
        d.after = [this] { (void)refreshNet(net, blockedPorts, systemSources()); };
        return d;
      }()) {
  self = selfDeps(dataDir, history.file());
  self.approve = [this](const std::string& key) { autoruns.approve(key); };
  self.closeStores = [this] { closeStores(*this); };
  // The switches' side effects: a change that cannot be made is reported
  // and the switch keeps its old value.
  settings.setContextMenuHook([this](bool on) { return setContextMenu(self, on); });
  settings.setAutostartHook([this](bool on) { return setAutostart(self, on); });
}

void closeStores(App& app) {
  app.history.close();
  app.verdicts.close();
}

}  // namespace kes
