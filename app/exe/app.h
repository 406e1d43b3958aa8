// The stores and values of one running process, wired once in main.
#pragma once

#include <filesystem>
#include <string>

#include "app/api.h"
#include "app/events.h"
#include "app/settings.h"
#include "app/status.h"
#include "realtime/notify.h"

namespace kes {

struct App {
  explicit App(std::filesystem::path dir, TimePoint start, std::string tok);

  std::filesystem::path dataDir;
  std::filesystem::path instanceFile;
  std::string token;
  std::string appURL;
  std::string iconB64;

  Activity activity;
  SettingsStore settings;
  Notifier notifier;
  EventLog events;
  Api api;
};

// Registers every route of the local API on `app.api`.
void registerRoutes(App& app);

// The answer of /api/status.
Json statusJson(App& app);

}  // namespace kes
