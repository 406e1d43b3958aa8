// Where the network shield's readings come from. On Windows each is one
// PowerShell or netstat command with its own time-out; on Linux the same
// rows come from the kernel through the platform layer. Callers see one
// shape for both; an error means "could not be read" and leaves the
// reading's fields at their start values, never at a guessed "off".
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netshield/netparse.h"
#include "platform/error.h"

namespace kes::netsrc {

// The scripts and time-outs of the Windows tools.
inline constexpr const char* kTcpScript =
    "Get-NetTCPConnection | Select-Object LocalAddress,LocalPort,RemoteAddress,RemotePort,State,OwningProcess | "
    "ConvertTo-Csv -NoTypeInformation";
inline constexpr const char* kSynScript =
    "Get-NetTCPConnection -State SynReceived -ErrorAction SilentlyContinue | Select-Object "
    "LocalAddress,LocalPort,RemoteAddress,RemotePort,State,OwningProcess | ConvertTo-Csv -NoTypeInformation";
inline constexpr const char* kFirewallScript =
    "Get-NetFirewallProfile | Select-Object Name,Enabled | ConvertTo-Csv -NoTypeInformation";
inline constexpr const char* kDefenderScript =
    "Get-MpComputerStatus | Select-Object AMServiceEnabled,RealTimeProtectionEnabled,AntivirusSignatureAge | "
    "ConvertTo-Json";
inline constexpr const char* kDnsScript =
    "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object {$_.ServerAddresses} | Select-Object "
    "InterfaceAlias,ServerAddresses | ConvertTo-Json -Compress";
inline constexpr const char* kBlockRulesScript =
    "Get-NetFirewallRule -DisplayName 'Kestrane: block inbound *' -ErrorAction SilentlyContinue | Select-Object "
    "-ExpandProperty DisplayName";
inline constexpr std::chrono::seconds kRefreshTimeout{20};
// Linux reads its firewall from nftables, with the refresh's time-out.
inline constexpr const char* kNftProgram = "nft";
inline const std::vector<std::string> kNftArgs = {"-j", "list", "ruleset"};
inline constexpr std::chrono::seconds kSynTimeout{15};
inline constexpr std::chrono::seconds kNetstatTimeout{5};
inline constexpr std::chrono::seconds kBlockRulesTimeout{30};

// Defender's state as its status cmdlet reports it.
struct DefenderState {
  bool Service = false;
  bool RealTime = false;
  int SigAge = 0;

  bool operator==(const DefenderState&) const = default;
};
// The status cmdlet's JSON object; nothing when it is not an object with
// the three members of their types (names in any capitals).
std::optional<DefenderState> parseDefenderJSON(std::string_view text);

// The readings from the Windows tools, on any system (the tests run them
// against stand-ins on PATH).
std::expected<std::vector<TCPConn>, Error> toolConnections(bool halfOpenOnly);
std::expected<std::map<std::string, bool>, Error> toolFirewall();
std::expected<DefenderState, Error> toolDefender();
std::expected<std::vector<DNSInfo>, Error> toolDns();
std::expected<PacketCounts, Error> toolPackets();
std::expected<std::set<int>, Error> toolBlockedPorts();
// The nftables ruleset's firewall (any system; Linux's firewall reading).
std::expected<std::map<std::string, bool>, Error> nftFirewall();

// The readings of this system: the tools on Windows, the kernel on Linux.
// `halfOpenOnly` asks for the half-open inbound connections alone (and
// spares Linux the search for their owners).
std::expected<std::vector<TCPConn>, Error> connections(bool halfOpenOnly);
std::expected<std::map<std::string, bool>, Error> firewall();
std::expected<DefenderState, Error> defender();
std::expected<std::vector<DNSInfo>, Error> dnsServers();
std::expected<PacketCounts, Error> packets();
std::expected<std::set<int>, Error> blockedPorts();

}  // namespace kes::netsrc
