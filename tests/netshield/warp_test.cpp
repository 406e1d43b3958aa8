/*
 * Tests parseWarpStatus, which turns warp-cli output into one status word, and the WARP actions
 * warpConnect, warpDisconnect, warpState and WarpInstaller. The actions run through a WarpDeps
 * whose cli, run and sleep hooks are replaced by FakeWarp. Each replaced call is logged as
 * "program@seconds: args", so the tests can check the exact command order, timeouts and fallbacks.
 * The installer's task is held by the test and run by hand, so its busy, failed and finished
 * states can be inspected in between.
 */
#include <gtest/gtest.h>

#include "netshield/actions.h"
#include "netshield/warp.h"

namespace kes {
namespace {

TEST(ParseWarpStatus, Words) {
  struct Case {
    const char* out;
    const char* want;
  };
  // A registration-missing message anywhere outranks the status line, even after "Connected". Case
  // and spacing around the word do not matter, and text after a period is ignored. A word without
  // the "Status update:" prefix, or an unknown word, gives "unknown".
  const Case cases[] = {
      {"Status update: Connected\nNetwork: healthy\n", "connected"},
      {"status update:   CONNECTING  \n", "connecting"},
      {"Status update: Disconnected. Reason: Manual Disconnection", "disconnected"},
      {"Status update:Connected", "connected"},
      {"Status update: Registration Missing\n", "unregistered"},
      {"Status update: Connected\nError: Missing registration. Try running: warp-cli registration new", "unregistered"},
      {"Device is not registered", "unregistered"},
      {"Status update: Unable\n", "unknown"},
      {"Status update: 42", "unknown"},
      {"Connected", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWarpStatus(c.out), c.want) << c.out;
}

// A stand-in tool: answers by the arguments, records every call.
struct FakeWarp {
  std::vector<std::string> calls;
  // The default is unregistered, so the first connect must register before connecting.
  std::string status = "Status update: Registration Missing";
  // When false, every --accept-tos command fails, as an older client's would.
  bool tosKnown = true;
  bool installed = true;
  // When true, a winget run makes the client appear whatever winget reports.
  bool wingetInstalls = false;
  bool wingetFails = true;
  WarpDeps deps;
  FakeWarp() {
    // An empty path means no client; each action then stops with "not installed" before running
    // anything.
    deps.cli = [this] { return installed ? std::filesystem::path("/opt/warp/warp-cli") : std::filesystem::path(); };
    deps.run = [this](std::chrono::milliseconds t, const std::string& prog, const std::vector<std::string>& args) {
      // The timeout is logged in whole seconds: 10 for status, 20 for other commands, 1200 for
      // winget.
      std::string line = prog + "@" + std::to_string(t.count() / 1000) + ":";
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (prog == "winget") {
        if (wingetInstalls) installed = true;
        return CmdResult{"", wingetFails ? std::optional<std::string>("exit status 2") : std::nullopt};
      }
      if (!tosKnown && !args.empty() && args[0] == "--accept-tos") return CmdResult{"", "exit status 2"};
      // Status always reports an error along with its text, and connect still acts on that text.
      if (args == std::vector<std::string>{"status"}) return CmdResult{status, "exit status 1"};
      if (args.back() == "register") return CmdResult{"", "exit status 1"};
      return CmdResult{"ok", std::nullopt};
    };
    // Sleeps are logged in milliseconds, not waited.
    deps.sleep = [this](std::chrono::milliseconds t) { calls.push_back("sleep " + std::to_string(t.count())); };
  }
};

TEST(Warp, ConnectRegistersThenSetsTheModeThenConnects) {
  FakeWarp w;
  EXPECT_TRUE(warpConnect(w.deps));
  const std::vector<std::string> want = {
      "/opt/warp/warp-cli@10: status",
      "/opt/warp/warp-cli@20: --accept-tos registration new",
      "/opt/warp/warp-cli@20: --accept-tos mode warp",
      "/opt/warp/warp-cli@20: --accept-tos connect",
  };
  // Status first, then registration new, mode warp and connect, each with --accept-tos.
  EXPECT_EQ(w.calls, want);
  // A connected client is only connected; an old client without the flag
  // gets each command once more without it, and its older command names.
  w.calls.clear();
  w.status = "Status update: Connected";
  EXPECT_TRUE(warpConnect(w.deps));
  // Already connected: status plus connect, with no registration or mode change.
  EXPECT_EQ(w.calls.size(), 2u);
  w.calls.clear();
  w.status = "Something new";
  w.tosKnown = false;
  // An unrecognised status still leads to registration. Each failing flagged command is retried
  // once without the flag.
  EXPECT_TRUE(warpConnect(w.deps));
  const std::vector<std::string> old = {
      "/opt/warp/warp-cli@10: status",
      "/opt/warp/warp-cli@20: --accept-tos registration new", "/opt/warp/warp-cli@20: registration new",
      "/opt/warp/warp-cli@20: --accept-tos mode warp", "/opt/warp/warp-cli@20: mode warp",
      "/opt/warp/warp-cli@20: --accept-tos connect", "/opt/warp/warp-cli@20: connect",
  };
  EXPECT_EQ(w.calls, old);
  w.calls.clear();
  EXPECT_TRUE(warpDisconnect(w.deps));
  EXPECT_EQ(w.calls.back(), "/opt/warp/warp-cli@20: disconnect");
  // No client: nothing runs.
  w.installed = false;
  w.calls.clear();
  EXPECT_EQ(warpConnect(w.deps).error(), "not installed");
  EXPECT_EQ(warpDisconnect(w.deps).error(), "not installed");
  EXPECT_EQ(warpState(w.deps).Installed, false);
  EXPECT_TRUE(w.calls.empty());
}

TEST(Warp, InstallStatesAndBusy) {
  FakeWarp w;
  w.installed = false;
  w.deps.canInstall = true;
  WarpInstaller inst;
  std::function<void()> task;
  // The task is stored instead of run, so the test decides when the install happens. Returning
  // true reports the task as accepted.
  auto hold = [&](std::function<void()> t) {
    task = std::move(t);
    return true;
  };
  EXPECT_TRUE(inst.start(w.deps, hold));
  EXPECT_TRUE(inst.state().Installing);
  // A second start while one is pending is refused.
  EXPECT_EQ(inst.start(w.deps, hold).error(), "busy");
  EXPECT_EQ(warpJson(warpState(w.deps), inst.state(), true).dump(),
            R"({"installed":false,"status":"","installing":true,"install_error":"","can_install":true})");
  // winget fails and no client appears, so Error becomes "install" and Installing clears.
  task();  // winget fails and no client appears
  EXPECT_EQ(w.calls, std::vector<std::string>{"winget@1200: install --id Cloudflare.Warp -e --silent "
                                              "--accept-source-agreements --accept-package-agreements"});
  EXPECT_EQ(warpJson(warpState(w.deps), inst.state(), true).dump(),
            R"({"installed":false,"status":"","installing":false,"install_error":"install","can_install":true})");
  // A new attempt clears the error; a client that appears counts as
  // installed even when winget reported failure, and is connected 5 s later.
  w.wingetInstalls = true;
  w.calls.clear();
  EXPECT_TRUE(inst.start(w.deps, hold));
  // Starting again clears the last error at once.
  EXPECT_EQ(inst.state().Error, "");
  task();
  EXPECT_EQ(inst.state().Error, "");
  EXPECT_FALSE(inst.state().Installing);
  ASSERT_GE(w.calls.size(), 3u);
  // winget runs first, then a 5000 ms wait, then the usual connect sequence.
  EXPECT_EQ(w.calls[1], "sleep 5000");
  EXPECT_EQ(w.calls.back(), "/opt/warp/warp-cli@20: --accept-tos connect");
  // Where the package manager does not exist nothing starts.
  w.deps.canInstall = false;
  // Without the package manager, start refuses at once and Installing stays false.
  EXPECT_EQ(inst.start(w.deps, hold).error(), kNotOnThisSystem);
  EXPECT_FALSE(inst.state().Installing);
}

}  // namespace
}  // namespace kes
