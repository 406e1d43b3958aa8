// Handlers of the autostart inventory's routes.
#include "app/routes.h"

namespace kes {

namespace {
// Reads "Key" into an empty string, so a body without that key, or one readIn turned into an empty
// object, gives an empty key.
std::string keyOf(const Json& body) {
  std::string key;
  readKey(body, "Key", key);
  return key;
}
}  // namespace

Handler autorunsHandler(AutorunStore& store) {
  return [&store](Call& c) {
    std::vector<Autorun> items = store.snapshot();
    const bool asked = c.req.has_param("refresh") && c.req.get_param_value("refresh") == "1";
    // The inventory is read again when asked with refresh exactly "1", or when the stored list is
    // empty; a store that stays empty is therefore refreshed on every request.
    if (asked || items.empty()) {
      // Entries this refresh finds are marked reported without an alert.
      (void)refreshAutoruns(store);
      items = store.snapshot();
    }
    Json list = Json::array();
    for (const auto& a : items) list.push_back(autorunJson(a));
    // An empty list is answered as null, not as [].
    jsonOut(c.res, Json{{"items", items.empty() ? Json(nullptr) : list}});
  };
}

Handler autorunApproveHandler(AutorunStore& store) {
  return [&store](Call& c) {
    // Answers ok true whatever the key, even an empty one.
    store.approve(keyOf(readIn(c)));
    jsonOut(c.res, Json{{"ok", true}});
  };
}

Handler autorunDisableHandler(AutorunStore& store, QuarantineFile quarantine) {
  return [&store, quarantine = std::move(quarantine)](Call& c) {
    okErr(c.res, disableAR(store, keyOf(readIn(c)), quarantine));
  };
}

Handler defenderHandler(const DefenderJobs& jobs, const NetStore& net,
                        std::function<std::vector<DefThreat>()> threats) {
  return [&jobs, &net, threats = std::move(threats)](Call& c) {
    const auto st = jobs.state();
    const NetStatus n = net.snapshot();
    Json list = Json::array();
    for (const auto& t : threats()) list.push_back(defThreatJson(t));
    // "available" is true when mpCmdRun() gives a non-empty path.
    jsonOut(c.res, Json{{"available", !mpCmdRun().empty()},
                        {"job", st.job},
                        {"last", st.last},
                        {"threats", list.empty() ? Json(nullptr) : list},
                        {"known", n.DefKnown},
                        {"realtime", n.DefRealTime},
                        {"service", n.DefService},
                        {"sig_age", n.DefSigAge}});
  };
}

Handler defenderRunHandler(DefenderJobs& jobs) {
  return [&jobs](Call& c) {
    std::string kind;
    readKey(readIn(c), "Kind", kind);
    // A missing Kind leaves `kind` empty and is refused here as "bad kind", before any job starts.
    if (kind != "quick" && kind != "full" && kind != "update") return okErr(c.res, failure("bad kind"));
    okErr(c.res, jobs.start(kind));
  };
}

}  // namespace kes
