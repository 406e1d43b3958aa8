/*
 * Produces each network reading as a value or an error text, choosing at compile time between the
 * Windows tools and Linux's kernel and nftables. On Windows a reading runs one PowerShell script
 * or netstat with its time-out and passes the output to a parser; a failed command or output that
 * cannot be used becomes an error. On Linux, connections, packets and DNS servers come through the
 * platform layer and the firewall comes from the nft program. Defender is always an error there,
 * and blocked ports are an empty set. The tool-prefixed functions can still be called on any
 * system.
 */
#include "netshield/sources.h"

#include "core/cmd.h"
#include "platform/platform.h"

namespace kes::netsrc {

namespace {

// Folds a command result into expected: an error becomes its text and the output is dropped;
// otherwise the output is returned.
std::expected<std::string, Error> runPs(std::chrono::milliseconds timeout, const char* script) {
  auto r = ps(timeout, script);
  if (r.err) return std::unexpected(r.err->text());
  return std::move(r.out);
}

// The Linux kernel names no source for these; they stay unknown there.
const std::string kUnknownHere = "not known on this system";

bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) v = v * 10 + (s[j++] - '0');
    if (j == i || v > 255) return false;
    ++parts;
    // Ending right after a part's digits decides the answer by the part count; a trailing dot
    // instead reaches a part with no digits and fails.
    if (j == s.size()) return parts == 4;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::optional<DefenderState> parseDefenderJSON(std::string_view text) {
  const auto doc = parseJson(text);
  // Text that does not parse, or parses to something other than an object such as an array, gives
  // nothing.
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* service = findKey(*doc, "AMServiceEnabled");
  const Json* realTime = findKey(*doc, "RealTimeProtectionEnabled");
  const Json* age = findKey(*doc, "AntivirusSignatureAge");
  if (!service || !service->is_boolean() || !realTime || !realTime->is_boolean() || !age ||
      !age->is_number_integer())
    return std::nullopt;
  // The age must fit a 32-bit int before the narrowing cast. An unsigned value is checked only
  // against the top and a signed one against both ends, so 3000000000 is rejected rather than
  // wrapped.
  const bool fits = age->is_number_unsigned() ? age->get<std::uint64_t>() <= INT32_MAX
                                              : age->get<std::int64_t>() >= INT32_MIN && age->get<std::int64_t>() <= INT32_MAX;
  if (!fits) return std::nullopt;
  const auto days = age->get<std::int64_t>();
  return DefenderState{service->get<bool>(), realTime->get<bool>(), static_cast<int>(days)};
}

std::expected<std::vector<TCPConn>, Error> toolConnections(bool halfOpenOnly) {
  // The half-open query has its own script and shorter time-out; both outputs are parsed as the
  // same CSV.
  auto out = halfOpenOnly ? runPs(kSynTimeout, kSynScript) : runPs(kRefreshTimeout, kTcpScript);
  if (!out) return std::unexpected(out.error());
  return parseTCPCSV(*out);
}

std::expected<std::map<std::string, bool>, Error> toolFirewall() {
  auto out = runPs(kRefreshTimeout, kFirewallScript);
  if (!out) return std::unexpected(out.error());
  return parseFirewallCSV(*out);
}

std::expected<DefenderState, Error> toolDefender() {
  auto out = runPs(kRefreshTimeout, kDefenderScript);
  if (!out) return std::unexpected(out.error());
  auto state = parseDefenderJSON(*out);
  if (!state) return std::unexpected(std::string("Defender status: not a status object"));
  return *state;
}

std::expected<std::vector<DNSInfo>, Error> toolDns() {
  auto out = runPs(kRefreshTimeout, kDnsScript);
  if (!out) return std::unexpected(out.error());
  return parseDNSJSON(*out);
}

std::expected<PacketCounts, Error> toolPackets() {
  auto r = runCmd(kNetstatTimeout, "netstat", {"-e"});
  if (r.err) return std::unexpected(r.err->text());
  auto counts = parseNetstatE(r.out);
  // netstat can succeed yet print no counter lines; the parser's OK flag tells those two outcomes
  // apart.
  if (!counts.OK) return std::unexpected(std::string("netstat -e: no packet counters"));
  return counts;
}

std::expected<std::set<int>, Error> toolBlockedPorts() {
  auto out = runPs(kBlockRulesTimeout, kBlockRulesScript);
  if (!out) return std::unexpected(out.error());
  return parseBlockedPorts(*out);
}

std::expected<std::vector<TCPConn>, Error> connections(bool halfOpenOnly) {
  if constexpr (platform::kWindows) return toolConnections(halfOpenOnly);
  // On Linux, owners are looked up only when full rows are wanted; for the half-open case the
  // kernel list is then filtered down to SynReceived.
  auto rows = platform::kernelTcpSockets(!halfOpenOnly);
  if (!rows) return std::unexpected(rows.error());
  std::vector<TCPConn> out;
  out.reserve(rows->size());
  for (auto& s : *rows) {
    if (halfOpenOnly && s.State != "SynReceived") continue;
    out.push_back({std::move(s.Local), s.LocalPort, std::move(s.Remote), s.RemotePort, std::move(s.State), s.PID, {}});
  }
  return out;
}

std::expected<std::map<std::string, bool>, Error> nftFirewall() {
  // Without the program, or without the right to read the ruleset (an
  // ordinary user), the firewall is unknown.
  auto r = runCmd(kRefreshTimeout, kNftProgram, kNftArgs);
  if (r.err) return std::unexpected(r.err->text());
  auto profiles = parseNftRuleset(r.out);
  if (!profiles) return std::unexpected(std::string("nft: not a ruleset"));
  // Rules loaded through the older iptables interface are not in the
  // nftables ruleset: with such tables present, an empty ruleset says
  // nothing about the firewall.
  if (profiles->size() == 1 && profiles->contains("nftables")) {
    for (const char* legacy : {"/proc/net/ip_tables_names", "/proc/net/ip6_tables_names"}) {
      auto names = platform::readFile(legacy);
      if (names && names->find_first_not_of(" \n") != std::string::npos)
        return std::unexpected(std::string("iptables tables outside nftables"));
    }
  }
  return std::move(*profiles);
}

std::expected<std::map<std::string, bool>, Error> firewall() {
  if constexpr (platform::kWindows) return toolFirewall();
  return nftFirewall();
}

std::expected<DefenderState, Error> defender() {
  if constexpr (platform::kWindows) return toolDefender();
  return std::unexpected(kUnknownHere);
}

std::expected<std::vector<DNSInfo>, Error> dnsServers() {
  if constexpr (platform::kWindows) return toolDns();
  auto r = platform::resolverServers();
  if (!r) return std::unexpected(r.error());
  // The record lists IPv4 servers, as the Windows query asks for.
  DNSInfo info{r->Source, {}};
  for (auto& s : r->Servers)
    if (isIPv4(s)) info.Servers.push_back(std::move(s));
  if (info.Servers.empty()) return std::vector<DNSInfo>{};
  return std::vector<DNSInfo>{std::move(info)};
}

std::expected<PacketCounts, Error> packets() {
  if constexpr (platform::kWindows) return toolPackets();
  auto t = platform::kernelPacketTotals();
  if (!t) return std::unexpected(t.error());
  // The kernel totals are taken as valid, so OK is set to true directly.
  return PacketCounts{t->Recv, t->Sent, true};
}

std::expected<std::set<int>, Error> blockedPorts() {
  if constexpr (platform::kWindows) return toolBlockedPorts();
  // Linux has no inbound block rules of the program's own.
  return std::set<int>{};
}

}  // namespace kes::netsrc
