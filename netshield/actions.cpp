/*
 * Turns network-protection requests into system changes. A JSON body becomes a NetActionRequest,
 * run checks the act against kActs and the platform, and each act builds a PowerShell script for
 * the elevation dependency; off Windows only the hosts repair is offered, through pkexec. IPv4 and
 * IPv6 text is parsed by hand so that only public addresses reach a block rule. netAction
 * refreshes on success, and systemNetActionDeps wires in the real elevation, clock and background
 * refresh.
 */
#include "netshield/actions.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/cmd.h"
#include "core/text.h"
#include "core/worker.h"

namespace kes {
namespace fs = std::filesystem;

// A body that is not an object gives an empty request, which run refuses as "unknown"; entries of
// IPs that are not strings are dropped.
NetActionRequest netActionRequest(const Json& body) {
  NetActionRequest r;
  if (!body.is_object()) return r;
  readKey(body, "Act", r.Act);
  readKey(body, "Port", r.Port);
  if (const Json* ips = findKey(body, "IPs"); ips != nullptr && ips->is_array())
    for (const Json& ip : *ips)
      if (ip.is_string()) r.IPs.push_back(ip.get<std::string>());
  return r;
}

std::string blockPortScript(int port) {
  const std::string name = "Kestrane: block inbound " + std::to_string(port);
  // Removing any rule of the same name first keeps one rule per port when a port is blocked twice;
  // with Stop set, a failing New-NetFirewallRule fails the script.
  return "$ErrorActionPreference='Stop';Remove-NetFirewallRule -DisplayName '" + name +
         "' -ErrorAction SilentlyContinue;New-NetFirewallRule -DisplayName '" + name +
         "' -Direction Inbound -Protocol TCP -LocalPort " + std::to_string(port) +
         " -Action Block -Profile Any | Out-Null";
}

std::string unblockPortScript(int port) {
  return "Remove-NetFirewallRule -DisplayName 'Kestrane: block inbound " + std::to_string(port) +
         "' -ErrorAction SilentlyContinue";
}

namespace {

// Pads 0 to 9 with a leading zero: 7 becomes "07" and 12 stays "12".
std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string blockIPsScript(const std::vector<std::string>& addrs, const std::tm& when) {
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted; the stamp reads
  // year-month-day hour:minute and makes each rule's name distinct by time.
  const std::string stamp = std::to_string(when.tm_year + 1900) + "-" + twoDigits(when.tm_mon + 1) + "-" +
                            twoDigits(when.tm_mday) + " " + twoDigits(when.tm_hour) + ":" + twoDigits(when.tm_min);
  std::string list;
  for (const auto& a : addrs) {
    if (!list.empty()) list += ",";
    list += psQuote(a);
  }
  return "New-NetFirewallRule -DisplayName 'Kestrane: block flood sources " + stamp +
         "' -Direction Inbound -RemoteAddress @(" + list + ") -Action Block -Profile Any";
}

std::string safeDnsScript(bool on) {
  return on ? "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses "
              "('1.1.1.2','1.0.0.2')"
            : "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses";
}

// The old file is copied to a .kestrane.bak beside it before the repair is copied over it.
std::string fixHostsScript(const fs::path& hosts, const fs::path& hostsNew) {
  const std::string h = platform::utf8(hosts);
  return "Copy-Item " + psQuote(h) + " " + psQuote(h + ".kestrane.bak") + " -Force; Copy-Item " +
         psQuote(platform::utf8(hostsNew)) + " " + psQuote(h) + " -Force";
}

namespace {

// Dotted IPv4 text: four decimal parts of 0 to 255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, at = 0;
  while (part < 4) {
    std::size_t end = at;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const std::size_t len = end - at;
    if (len == 0 || len > 3 || (len > 1 && s[at] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < end; ++i) v = v * 10 + (s[i] - '0');
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (end >= s.size() || s[end] != '.') return std::nullopt;
      at = end + 1;
    } else if (end != s.size()) {
      return std::nullopt;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: groups of one to four hexadecimal digits, at most one "::",
// and an optional dotted IPv4 tail.
std::optional<std::array<std::uint8_t, 16>> parseV6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int n = 0;          // bytes written
  int gap = -1;       // where "::" stands
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return out;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    std::size_t end = i;
    while (end < s.size() && hexValue(s[end]) >= 0) ++end;
    if (end < s.size() && s[end] == '.') {
      // The last 32 bits written as IPv4.
      if (n > 12) return std::nullopt;
      auto v4 = parseV4(s.substr(i));
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[n++] = b;
      break;
    }
    const std::size_t len = end - i;
    // With n above 14 there is no room left for this group's two bytes.
    if (len == 0 || len > 4 || n > 14) return std::nullopt;
    int v = 0;
    for (std::size_t k = i; k < end; ++k) v = v * 16 + hexValue(s[k]);
    out[n++] = static_cast<std::uint8_t>(v >> 8);
    out[n++] = static_cast<std::uint8_t>(v & 0xff);
    if (end == s.size()) break;
    if (s[end] != ':') return std::nullopt;
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      if (i == s.size()) return std::nullopt;  // a trailing single colon
    }
  }
  if (gap < 0) {
    if (n != 16) return std::nullopt;
    return out;
  }
  if (n == 16) return std::nullopt;  // "::" must stand for at least one group
  // Move the groups after the gap to the end.
  const int tail = n - gap;
  for (int k = 0; k < tail; ++k) {
    out[15 - k] = out[n - 1 - k];
    out[n - 1 - k] = 0;
  }
  for (int k = gap; k < 16 - tail; ++k) out[k] = 0;
  return out;
}

bool publicV4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;   // this network, private, loopback
  if (a[0] == 169 && a[1] == 254) return false;               // link-local
  // The second byte's high nibble equals 16 only for 16 to 31, so 172.20.x.x is private and
  // 172.32.x.x public.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;       // private
  if (a[0] == 192 && a[1] == 168) return false;               // private
  if (a[0] >= 224) return false;                              // multicast, reserved, broadcast
  return true;
}

}  // namespace

bool isPublicAddress(std::string_view text) {
  // Accepts texts of 3 to 45 characters made only of hex digits, colons and dots before any
  // parsing.
  if (text.size() < 3 || text.size() > 45) return false;
  for (char c : text)
    if (!(hexValue(c) >= 0 || c == ':' || c == '.')) return false;
  // Text without a colon must be IPv4; letters that passed the check fail in parseV4.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    return v4 && publicV4(*v4);
  }
  auto v6 = parseV6(text);
  if (!v6) return false;
  const auto& b = *v6;
  bool zeroTo10 = true;
  for (int k = 0; k < 10; ++k) zeroTo10 = zeroTo10 && b[k] == 0;
  // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its IPv4 part.
  if (zeroTo10 && b[10] == 0xff && b[11] == 0xff) return publicV4({b[12], b[13], b[14], b[15]});  // IPv4-mapped
  bool zeroTo15 = zeroTo10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeroTo15 && b[15] <= 1) return false;                      // unspecified, loopback
  if ((b[0] & 0xfe) == 0xfc) return false;                       // unique local (private)
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;       // link-local
  if (b[0] == 0xff) return false;                                // multicast
  return true;
}

std::vector<std::string> publicAddresses(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    // Stops once kMaxBlockedAddresses public addresses are kept; rejected entries do not count
    // toward the limit.
    if (out.size() == kMaxBlockedAddresses) break;
    if (isPublicAddress(a)) out.push_back(a);
  }
  return out;
}

std::string repairHostsText(std::string_view text, const std::vector<int>& lines, std::string_view eol) {
  std::string out;
  out.reserve(text.size() + lines.size() * 24);
  int no = 0;
  std::size_t at = 0;
  for (;;) {
    // Splits on line feeds, strips trailing carriage returns and rejoins with eol; lines count
    // from 1 and each listed one gets kHostsMark in front. For "a\r\nb\n" with lines {2} and eol
    // "\n" the result is "a\n", the mark, then "b\n", because the empty piece after the last feed
    // keeps the final line end.
    const std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++no;
    if (no > 1) out += eol;
    if (std::find(lines.begin(), lines.end(), no) != lines.end()) out += kHostsMark;
    out += line;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

Error elevErr(const Error& err) {
  const std::string low = lowerAscii(err.text());
  // A cancelled elevation prompt, recognised by these words or the text 1223 in the lowercased
  // error, becomes a Hebrew message asking the user to accept the UAC prompt and try again; other
  // errors pass through unchanged.
  for (const char* word : {"canceled", "cancelled", "the operation was canceled", "1223"})
    if (low.find(word) != std::string::npos)
      return Error("צריך לאשר את חלון ההרשאה (UAC) של Windows כדי שהחסימה תתבצע. נסה שוב ולחץ \"כן\".");
  return err;
}

bool netActionAvailable(std::string_view act, bool windows) {
  // The hosts file is the one these actions change on every system.
  return windows || act == "hosts";
}

namespace {

constexpr const char* kActs[] = {"port", "unblock_port", "flood", "blockips", "hosts",
                                 "dns_on", "dns_off", "defender", "firewall"};

}  // namespace

Json netActionsJson(bool windows) {
  Json a = Json::array();
  for (const char* act : kActs)
    if (netActionAvailable(act, windows)) a.push_back(act);
  return a;
}

namespace {

Status fixHosts(const NetActionDeps& d) {
  const fs::path hosts = d.hostsFile();
  auto in = platform::InputFile::open(hosts);
  if (!in) return failure(in.error().text);
  auto text = in->readAll(64ull << 20);
  if (!text) return failure(text.error());
  std::vector<int> lines;
  for (const auto& hit : checkHosts(*text)) lines.push_back(hit.Line);
  // When checkHosts reports no lines, the file is left untouched and the action succeeds.
  if (lines.empty()) return {};
  // Windows keeps its own line ends; Linux's resolver reads line feeds.
  const std::string fixed = repairHostsText(*text, lines, d.windows ? "\r\n" : "\n");
  const fs::path next = d.dataDir / "hosts.new";
  // The repair is staged in the data folder first, because the elevated step only copies files.
  if (auto w = platform::writeStateFile(next, fixed); !w) return failure(w.error());
  // In the sh call below, "kestrane-hosts" fills $0, so the hosts path lands in $1 and the staged
  // repair in $2.
  if (d.windows) return d.elevated(fixHostsScript(hosts, next));
  // The paths go in as arguments of their own, never into the command text:
  // back the file up, then copy the repair over it (its owner and mode stay).
  return d.elevatedArgs({"/bin/sh", "-c", "cp -f -- \"$1\" \"$1.kestrane.bak\" && cp -f -- \"$2\" \"$1\"",
                         "kestrane-hosts", platform::utf8(hosts), platform::utf8(next)});
}

Status run(const NetActionDeps& d, const NetActionRequest& req) {
  const std::string& act = req.Act;
  if (std::find_if(std::begin(kActs), std::end(kActs), [&](const char* a) { return act == a; }) == std::end(kActs))
    return failure("unknown");
  if (!netActionAvailable(act, d.windows)) return failure(kNotOnThisSystem);
  if (act == "port") {
    // Only ports that riskyPort knows may be blocked.
    if (riskyPort(req.Port) == nullptr) return failure("port not allowed");
    if (auto e = d.elevated(blockPortScript(req.Port)); !e) return failure(elevErr(e.error()));
    // The port is recorded as blocked only after its rule was made.
    d.blocked->set(req.Port, true);
    return {};
  }
  if (act == "unblock_port") {
    // Any port may lose its rule; the number is written by the program.
    if (auto e = d.elevated(unblockPortScript(req.Port)); !e) return failure(elevErr(e.error()));
    d.blocked->set(req.Port, false);
    return {};
  }
  if (act == "flood" || act == "blockips") {
    // "flood" blocks the SYN sources of the store's current snapshot and "blockips" the request's
    // list; both keep only public addresses, capped by publicAddresses.
    auto addrs = publicAddresses(act == "flood" ? d.store->snapshot().SynSources : req.IPs);
    if (addrs.empty()) return failure("no addresses");
    return d.elevated(blockIPsScript(addrs, d.localNow()));
  }
  if (act == "hosts") return fixHosts(d);
  if (act == "dns_on" || act == "dns_off") return d.elevated(safeDnsScript(act == "dns_on"));
  if (act == "defender") return d.elevated(kDefenderOnScript);
  // Every other act in kActs is handled above, so only "firewall" reaches here.
  return d.elevated(kFirewallOnScript);
}

}  // namespace

Status netAction(const NetActionDeps& deps, const NetActionRequest& req) {
  auto done = run(deps, req);
  if (done && deps.refresh) deps.refresh();
  return done;
}

NetActionDeps systemNetActionDeps(NetStore& store, BlockedPorts& blocked, fs::path dataDir) {
  NetActionDeps d;
  d.store = &store;
  d.blocked = &blocked;
  d.dataDir = std::move(dataDir);
  d.elevated = [](const std::string& script) { return runElevated(script); };
  // Off Windows the arguments go to pkexec with a 180-second limit; any error of the command fails
  // the action.
  d.elevatedArgs = [](const std::vector<std::string>& args) -> Status {
    auto r = runCmd(std::chrono::seconds(180), "pkexec", args);
    if (r.err) return failure(*r.err);
    return {};
  };
  d.localNow = [] { return platform::localTime(std::time(nullptr)); };
  // The answer does not wait for the refresh.
  d.refresh = [&store, &blocked] {
    (void)spawn([&store, &blocked] { (void)refreshNet(store, blocked, systemSources()); });
  };
  return d;
}

}  // namespace kes
