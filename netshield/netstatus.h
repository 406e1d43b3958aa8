// The network shield's record and the pure steps that fill it from the
// readings: connection analysis, the VPN test over the interface list and
// the safe-DNS test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "netshield/netparse.h"
#include "platform/platform.h"

namespace kes {

// A risky service listening on the network.
struct PortInfo {
  int Port = 0;
  std::string Addr;
  int PID = 0;
  std::string Proc;  // empty when unknown
  std::string He;
  std::string En;
  bool Blocked = false;  // the program's own inbound block rule exists

  bool operator==(const PortInfo&) const = default;
};
Json toJson(const PortInfo& p);

// The established connections of one process.
struct ProcConns {
  std::string Proc;  // "PID <id>" when the name is unknown
  int PID = 0;
  int Count = 0;
  int Remotes = 0;                 // distinct remote addresses
  std::vector<std::string> Addrs;  // the first 20 of them in text order

  bool operator==(const ProcConns&) const = default;
};
Json toJson(const ProcConns& c);

// The whole record; the zero value is what the store holds before the
// first refresh.
struct NetStatus {
  TimePoint Updated{};
  bool Windows = false;
  std::map<std::string, bool> Firewall;
  bool FirewallOK = false;
  bool DefService = false;
  bool DefRealTime = false;
  int DefSigAge = 0;
  bool DefKnown = false;
  std::vector<PortInfo> Ports;
  std::vector<ProcConns> Conns;
  int Established = 0;
  int SynRecv = 0;
  std::vector<std::string> SynSources;
  std::vector<HostsHit> Hosts;
  bool VPN = false;
  std::vector<std::string> VPNNames;
  std::vector<DNSInfo> DNS;
  bool SafeDNS = false;
  bool Flood = false;
  TimePoint FloodSince{};  // the zero time stamp when there never was a flood
  double RecvPPS = 0;
  double SentPPS = 0;
};

// The record as /api/net answers it, keys in the record's order.
Json toJson(const NetStatus& s);

// The description of a risky port; nothing for a port outside the table.
struct RiskyPort {
  int Port;
  const char* He;
  const char* En;
};
const RiskyPort* riskyPort(int port);

// Whether a listener's local address is reachable from the network.
bool listensPublic(std::string_view addr);

// Fills Ports, Conns, Established, SynRecv and SynSources of `s` (whose
// lists are empty) from the connection table. `names` maps process ids to
// executable names; `blocked` tells whether a port has the program's own
// block rule.
void analyzeConns(NetStatus& s, const std::vector<TCPConn>& rows,
                  const std::unordered_map<int, std::string>& names,
                  const std::function<bool(int)>& blocked);

// The VPN adapters among the interfaces: up, with an address, and named
// like a VPN; their names in list order.
struct VPNState {
  bool VPN = false;
  std::vector<std::string> Names;
};
VPNState vpnStatusOf(const std::vector<platform::NetInterface>& interfaces);

// Whether every listed DNS server is a filtering resolver (false for none).
bool isSafeDNS(const std::vector<DNSInfo>& dns);

}  // namespace kes
