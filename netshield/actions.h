// The network page's fixes: firewall rules for risky ports and for the
// addresses of a flood or of one process, the filtering DNS servers, the
// hosts-file repair, and Defender's and the firewall's switches. Each runs
// as one elevated command, so the system asks the user for consent; every
// outside value in a script is checked or quoted first.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netshield/netshield.h"

namespace kes {

// The body of /api/net/action (member names in any capitals).
struct NetActionRequest {
  std::string Act;
  int Port = 0;
  std::vector<std::string> IPs;
};
NetActionRequest netActionRequest(const Json& body);

inline constexpr const char* kNotOnThisSystem = "not available on this system";
inline constexpr std::size_t kMaxBlockedAddresses = 500;
inline constexpr const char* kDefenderOnScript = "Set-MpPreference -DisableRealtimeMonitoring $false; Update-MpSignature";
inline constexpr const char* kFirewallOnScript = "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled True";
inline constexpr const char* kHostsMark = "# [Kestrane removed] ";

// The scripts, made from values already checked.
std::string blockPortScript(int port);
std::string unblockPortScript(int port);
// `when` is the local time the rule's name carries.
std::string blockIPsScript(const std::vector<std::string>& addrs, const std::tm& when);
std::string safeDnsScript(bool on);
std::string fixHostsScript(const std::filesystem::path& hosts, const std::filesystem::path& hostsNew);

// Whether `text` is an address worth a block rule: IPv4 or IPv6 text of at
// most 45 characters that is none of loopback, private, link-local,
// unspecified, multicast or reserved.
bool isPublicAddress(std::string_view text);
// The public addresses of `list` in order, at most kMaxBlockedAddresses.
std::vector<std::string> publicAddresses(const std::vector<std::string>& list);

// The hosts text with every line listed in `lines` (1-based) commented out
// by kHostsMark, carriage returns trimmed from every line and the lines
// joined with `eol`.
std::string repairHostsText(std::string_view text, const std::vector<int>& lines, std::string_view eol);

// A cancelled consent prompt as the port actions tell it; other errors as
// they are.
Error elevErr(const Error& err);

// What the actions work with (tests put fakes in).
struct NetActionDeps {
  NetStore* store = nullptr;
  BlockedPorts* blocked = nullptr;
  std::filesystem::path dataDir;
  // Runs a PowerShell script elevated (Windows); the error, if any.
  std::function<Status(const std::string& script)> elevated;
  // Runs a program elevated with its arguments (Linux: through pkexec).
  std::function<Status(const std::vector<std::string>& args)> elevatedArgs;
  std::function<std::filesystem::path()> hostsFile = hostsPath;
  std::function<std::tm()> localNow;
  // Called after an action that succeeded (the system's starts a refresh
  // in a task of its own).
  std::function<void()> refresh;
  // Whether the Windows system settings exist here; elsewhere those
  // actions answer kNotOnThisSystem and run nothing.
  bool windows = platform::kWindows;
};
NetActionDeps systemNetActionDeps(NetStore& store, BlockedPorts& blocked, std::filesystem::path dataDir);

// Runs one action of the network page.
Status netAction(const NetActionDeps& deps, const NetActionRequest& req);

// Which actions exist on this system (the page disables the others).
bool netActionAvailable(std::string_view act, bool windows = platform::kWindows);
// Their names, as the /api/net answer lists them under "actions".
Json netActionsJson(bool windows = platform::kWindows);

}  // namespace kes
