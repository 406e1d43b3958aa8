// The WARP VPN client driven through its command-line tool: where the tool
// is, its connection status, registering, connecting and disconnecting,
// and installing the client with the system's package manager.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cmd.h"
#include "core/json.h"
#include "platform/platform.h"

namespace kes {

inline constexpr std::chrono::seconds kWarpStatusTimeout{10};
inline constexpr std::chrono::seconds kWarpRunTimeout{20};
inline constexpr std::chrono::seconds kWarpInstallTimeout{1200};

// The status word of the tool's "status" output: "connected", "connecting",
// "disconnected", "unregistered" or "unknown".
std::string parseWarpStatus(std::string_view out);

// The tool's path: on Windows warp-cli.exe under the program-files folders
// (ProgramFiles, ProgramW6432, C:\Program Files, in that order); elsewhere
// warp-cli on the search path. Empty when the client is not installed.
std::filesystem::path warpCLI();

// Installed or not, and the status word when installed.
struct WarpState {
  bool Installed = false;
  std::string Status;
};

// What the WARP control runs (tests put fakes in).
struct WarpDeps {
  std::function<std::filesystem::path()> cli = warpCLI;
  std::function<CmdResult(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)> run =
      runCmd;
  // Waits before the connection attempt after an install.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether the system's package manager can install the client here.
  bool canInstall = platform::kWindows;
};

WarpState warpState(const WarpDeps& d);
// Runs the tool with "--accept-tos" and `args`, and once more with `args`
// alone when that fails; "not installed" without a tool.
CmdResult warpRun(const WarpDeps& d, const std::vector<std::string>& args);
// Registers when needed, sets the WARP mode and connects.
Status warpConnect(const WarpDeps& d);
Status warpDisconnect(const WarpDeps& d);

inline const std::vector<std::string> kWingetArgs = {
    "install", "--id", "Cloudflare.Warp", "-e", "--silent", "--accept-source-agreements",
    "--accept-package-agreements"};

// One install at a time, its flag and error text under the install lock.
class WarpInstaller {
 public:
  struct State {
    bool Installing = false;
    std::string Error;  // "install" after a failed install with the client still missing
  };
  // Starts an install task: "busy" while one runs; on a system without the
  // package manager the client cannot be installed and nothing starts.
  // `spawnTask` runs the task (in a task of its own in the program).
  Status start(const WarpDeps& d,
                                   const std::function<bool(std::function<void()>)>& spawnTask);
  State state() const;
  // The install task's body: winget, the state, then a connect 5 s after
  // a client appeared.
  void runTask(const WarpDeps& d);

 private:
  mutable std::mutex mu_;
  State st_;
};

// The /api/warp answer; "can_install" tells the page whether this system
// can install the client at all.
Json warpJson(const WarpState& s, const WarpInstaller::State& i, bool canInstall);

}  // namespace kes
