// Handlers of the stealer shield's routes and the extension audit.
#include "app/routes.h"
#include "stealer/audit.h"
#include "stealer/discord.h"

namespace kes {

namespace {

template <class T>
Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json arr = Json::array();
  for (const T& x : items) arr.push_back(toJson(x));
  return arr;
}

}  // namespace

Handler stealerHandler(ExtBaseline& baseline) {
  return [&baseline](Call& c) {
    Json j = Json::object();
    j["discord"] = listOrNull(checkDiscord());
    // The page's listing compares too: what it shows first is not alerted again.
    j["extensions"] = listOrNull(baseline.diff(listExtensions()).all);
    jsonOut(c.res, j);
  };
}

Handler stealerRepairHandler(std::filesystem::path backupDir) {
  return [backupDir = std::move(backupDir)](Call& c) {
    std::string path;
    readKey(readIn(c), "Path", path);
    auto done = repairDiscord(path, backupDir);
    okErr(c.res, done);
  };
}

Handler stealerApproveHandler(ExtBaseline& baseline) {
  return [&baseline](Call& c) {
    const Json body = readIn(c);
    std::string browser, id;
    readKey(body, "Browser", browser);
    readKey(body, "ID", id);
    baseline.approve(browser, id);
    okErr(c.res, Status{});
  };
}

Handler extensionsHandler() {
  return [](Call& c) {
    Json j = Json::object();
    j["items"] = listOrNull(scanExtensions());
    jsonOut(c.res, j);
  };
}

}  // namespace kes
