// Pure readers of what the network shield learns from the system: the
// Windows tools' connection, firewall, packet and DNS tables, the hosts
// file, adapter names, and the packet-rate flood test. None of them runs a
// command, takes a lock or keeps global state; the flood detector is one
// long-lived value owned by the flood loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kes {

// One row of the TCP connection table.
struct TCPConn {
  std::string Local;     // local address as printed (IPv4 or IPv6 text)
  int LocalPort = 0;     // 0 when missing or not a number
  std::string Remote;
  int RemotePort = 0;
  std::string State;     // the state name as printed: "Listen", "Established", "SynReceived", ...
  int PID = 0;           // owning process, 0 when missing or not a number
  std::string Proc;      // process name; the parsers leave it empty

  bool operator==(const TCPConn&) const = default;
};

// One protected name found in the hosts file.
struct HostsHit {
  int Line = 0;         // 1-based line number
  std::string IP;       // the address exactly as written
  std::string Domain;   // lower-cased, without a trailing dot
  bool Block = false;   // null or loopback address: blocked, not redirected

  bool operator==(const HostsHit&) const = default;
};
Json toJson(const HostsHit& h);

// The IPv4 DNS servers of one interface.
struct DNSInfo {
  std::string Iface;
  std::vector<std::string> Servers;

  bool operator==(const DNSInfo&) const = default;
};
Json toJson(const DNSInfo& d);

// The connection table's CSV (header LocalAddress, LocalPort, RemoteAddress,
// RemotePort, State, OwningProcess, in any order and capitals). Short rows
// give empty cells; a quoting error or a text without data rows gives none.
std::vector<TCPConn> parseTCPCSV(std::string_view text);

// The firewall profiles' CSV (header Name, Enabled): profile name to
// enabled. Any row whose field count differs from the header's, or a
// quoting error, makes the whole table empty.
std::map<std::string, bool> parseFirewallCSV(std::string_view text);

// Packets received and sent from the statistics table of "netstat -e":
// unicast plus non-unicast, by the rows' order alone (the labels are in the
// system's display language).
struct PacketCounts {
  std::uint64_t Recv = 0;
  std::uint64_t Sent = 0;
  bool OK = false;

  bool operator==(const PacketCounts&) const = default;
};
PacketCounts parseNetstatE(std::string_view text);

// Whether a host name (any capitals) is one of the protected domains or a
// subdomain of one.
bool isProtectedDomain(std::string_view name);
// The protected domains, lower case.
const std::vector<std::string_view>& protectedDomains();

// The protected names in the text of a hosts file, one hit per name.
std::vector<HostsHit> checkHosts(std::string_view text);

// Whether a network adapter's name names a VPN (and not one of the virtual
// adapters whose names may mention one).
bool isVPNName(std::string_view name);

// The DNS client's JSON: a list of {InterfaceAlias, ServerAddresses}, or a
// bare object for a single interface. Interfaces without servers and the
// loopback pseudo-interface are left out; text that is not JSON gives none.
std::vector<DNSInfo> parseDNSJSON(std::string_view text);

// The ports of the program's own inbound block rules, from their display
// names one a line ("Kestrane: block inbound 445"): the number after the
// line's last blank. Lines that do not end in a port number are skipped.
std::set<int> parseBlockedPorts(std::string_view text);

// The firewall as nftables reports it ("nft -j list ruleset"): one entry
// per table ("family name") that has a chain on the input hook, enabled when
// such a chain's policy drops or one of its rules drops or rejects. A
// ruleset that was read but filters no incoming traffic at all is the one
// entry "nftables" off. Nothing when the text is not that document, so a
// firewall that could not be read stays unknown (an empty table), not off.
std::optional<std::map<std::string, bool>> parseNftRuleset(std::string_view text);

// The packet-rate flood test. The zero value is a valid, unprimed detector.
struct FloodDetector {
  std::uint64_t lastRecv = 0;
  std::uint64_t lastSent = 0;
  double lastTime = 0;  // seconds, Unix time with millisecond resolution
  int streak = 0;       // consecutive flood-like intervals
  bool primed = false;
  double recvRate = 0;  // packets per second over the last interval
  double sentRate = 0;

  // Takes one sample of the running totals at `now`; true while a flood
  // is under way (the third flood-like interval in a row and later).
  bool feed(std::uint64_t recv, std::uint64_t sent, double now);
};

}  // namespace kes
