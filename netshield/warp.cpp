/*
 * Finds, drives and installs a VPN client through its command-line tool. Every command goes
 * through the given WarpDeps, whose tool lookup, runner and wait can be replaced. warpState
 * locates the tool and reduces its status output to one word, and warpRun adds the
 * terms-acceptance flag with a fallback. warpConnect registers and sets the mode before connecting
 * when the state calls for it. WarpInstaller runs the package manager on a spawned task, guarding
 * its Installing and Error fields with a mutex so state() can be read meanwhile, and connects once
 * the tool is present.
 */
#include "netshield/warp.h"

#include <thread>

#include <re2/re2.h>

#include "core/text.h"
#include "netshield/actions.h"

namespace kes {
namespace fs = std::filesystem;

std::string parseWarpStatus(std::string_view out) {
  const std::string low = lowerAscii(out);
  // Registration phrases are checked first and win over any status line in the same output.
  for (const char* m : {"registration missing", "missing registration", "not registered"})
    if (low.find(m) != std::string::npos) return "unregistered";
  // Case-insensitive; the capture takes letters and spaces only, so it stops at a line break or
  // punctuation.
  static const RE2 status("(?i)status update:\\s*([a-z ]+)");
  std::string words;
  if (RE2::PartialMatch(std::string_view(out), status, &words)) {
    words = lowerAscii(trimSpace(words));
    // The trimmed, lowercased words are matched as a prefix, so "Status update: Disconnected
    // reason manual" gives disconnected; anything else falls through to unknown.
    for (const char* w : {"connected", "connecting", "disconnected"})
      if (words.rfind(w, 0) == 0) return w;
  }
  return "unknown";
}

fs::path warpCLI() {
  // Outside Windows the tool is looked up on PATH; an empty path, here or below, means the client
  // is not installed.
  if constexpr (!platform::kWindows) return platform::findOnPath("warp-cli");
  // Tries the two program-folder variables, then the default folder, skipping unset ones; the
  // first existing file wins.
  for (const std::string& base : {platform::env("ProgramFiles"), platform::env("ProgramW6432"),
                                  std::string("C:\\Program Files")}) {
    if (base.empty()) continue;
    const fs::path p = platform::fsPath(base) / "Cloudflare" / "Cloudflare WARP" / "warp-cli.exe";
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return {};
}

WarpState warpState(const WarpDeps& d) {
  const fs::path tool = d.cli();
  if (tool.empty()) return {};
  // The status is read whether or not the tool's exit code says it failed.
  return {true, parseWarpStatus(d.run(kWarpStatusTimeout, platform::utf8(tool), {"status"}).out)};
}

CmdResult warpRun(const WarpDeps& d, const std::vector<std::string>& args) {
  const fs::path tool = d.cli();
  if (tool.empty()) return {"", Error("not installed")};
  // The flag goes before the caller's arguments. If that run fails for any reason, the command
  // runs again without the flag, so a failing command runs twice.
  std::vector<std::string> tos = {"--accept-tos"};
  tos.insert(tos.end(), args.begin(), args.end());
  CmdResult r = d.run(kWarpRunTimeout, platform::utf8(tool), tos);
  // Older clients do not know the flag.
  if (!r.ok()) r = d.run(kWarpRunTimeout, platform::utf8(tool), args);
  return r;
}

namespace {

Status status(const CmdResult& r) {
  if (r.err) return failure(*r.err);
  return {};
}

}  // namespace

Status warpConnect(const WarpDeps& d) {
  const WarpState s = warpState(d);
  if (!s.Installed) return failure("not installed");
  // Only an unregistered or unreadable state triggers registration and mode setup; any other state
  // goes straight to connect.
  if (s.Status == "unregistered" || s.Status == "unknown") {
    // Newer and older clients name these commands differently; their
    // outcome shows in the connect that follows.
    if (!warpRun(d, {"registration", "new"}).ok()) (void)warpRun(d, {"register"});
    if (!warpRun(d, {"mode", "warp"}).ok()) (void)warpRun(d, {"set-mode", "warp"});
  }
  // The result reflects the connect alone; failures of the setup commands are not reported.
  return status(warpRun(d, {"connect"}));
}

Status warpDisconnect(const WarpDeps& d) { return status(warpRun(d, {"disconnect"})); }

Status WarpInstaller::start(const WarpDeps& d,
                                                const std::function<bool(std::function<void()>)>& spawnTask) {
  // The package manager exists on Windows alone (Debian has no package of
  // the client); nothing pretends to install it elsewhere.
  if (!d.canInstall) return failure(kNotOnThisSystem);
  {
    std::lock_guard lk(mu_);
    // Installing is set under the lock before the task is spawned, so a second start in the
    // meantime gets busy, not a second install.
    if (st_.Installing) return failure("busy");
    st_.Installing = true;
    st_.Error.clear();
  }
  // d is captured by copy because the task can outlive this call. If no task starts, the flag is
  // cleared so a later start is not refused as busy.
  if (!spawnTask([this, d] { runTask(d); })) {
    std::lock_guard lk(mu_);
    st_.Installing = false;
    return failure("could not start the install");
  }
  return {};
}

WarpInstaller::State WarpInstaller::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

void WarpInstaller::runTask(const WarpDeps& d) {
  const CmdResult r = d.run(kWarpInstallTimeout, "winget", kWingetArgs);
  // Presence is checked after the run, so a tool that is already there, or was installed despite
  // an error exit, still leads on to connecting.
  const bool present = !d.cli().empty();
  {
    std::lock_guard lk(mu_);
    st_.Installing = false;
    // A failed winget with the client there afterwards counts as success.
    if (!r.ok() && !present) st_.Error = "install";
  }
  if (!present) return;
  // Installing is already false during this wait and the connect; an injected sleep replaces the
  // real five-second wait.
  if (d.sleep)
    d.sleep(std::chrono::seconds(5));
  else
    std::this_thread::sleep_for(std::chrono::seconds(5));
  (void)warpConnect(d);
}

Json warpJson(const WarpState& s, const WarpInstaller::State& i, bool canInstall) {
  Json j = Json::object();
  j["installed"] = s.Installed;
  // The status word is sent only for an installed client; otherwise the field is an empty string.
  j["status"] = s.Installed ? s.Status : std::string();
  j["installing"] = i.Installing;
  j["install_error"] = i.Error;
  j["can_install"] = canInstall;
  return j;
}

}  // namespace kes
