/*
 * Turns the network shield's readings into its record, and the record into JSON. analyzeConns
 * walks the connection table once. It groups established rows by process, counts and collects
 * half-open ones, and keeps public listeners on ports from the risky-port table, then sorts and
 * caps each list. vpnStatusOf and isSafeDNS are separate tests over the interface list and the DNS
 * servers. The toJson overloads nest: the record's serializer calls listOf, which calls the
 * per-item overloads, and both time stamps go through stamp so a zero time gets a fixed text.
 */
#include "netshield/netstatus.h"

#include <algorithm>
#include <array>
#include <set>

namespace kes {

namespace {

// riskyPort scans this table in order, so only ports listed here can appear in a record's Ports,
// each carrying its Hebrew and English description.
constexpr std::array<RiskyPort, 10> kRiskyPorts = {{
    {21, "FTP — העברת קבצים לא מוצפנת", "FTP — unencrypted file transfer"},
    {23, "Telnet — גישה מרחוק לא מוצפנת", "Telnet — unencrypted remote access"},
    {135, "RPC של Windows", "Windows RPC"},
    {139, "NetBIOS / שיתוף קבצים", "NetBIOS / file sharing"},
    {445, "SMB / שיתוף קבצים (נוצל ב-WannaCry)", "SMB / file sharing (exploited by WannaCry)"},
    {1433, "מסד נתונים SQL Server", "SQL Server database"},
    {3306, "מסד נתונים MySQL", "MySQL database"},
    {3389, "שולחן עבודה מרוחק (RDP) — יעד מספר 1 לפריצות", "Remote Desktop (RDP) — the #1 break-in target"},
    {5900, "VNC — שליטה מרחוק", "VNC — remote control"},
    {5985, "WinRM — ניהול מרחוק", "WinRM — remote management"},
}};

// isSafeDNS compares server text exactly against these entries, so a server written another way,
// such as with leading zeros, does not match.
constexpr std::array<std::string_view, 8> kSafeDNS = {"1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3",
                                                      "9.9.9.9", "149.112.112.112", "94.140.14.14", "94.140.15.15"};

std::string stamp(TimePoint t) {
  // The zero record's time is midnight UTC of 1 January of year 1, which
  // the system clock cannot hold; it is written as that instant.
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return rfc3339(t);
}

// Serializes a vector through the toJson overload for its element type; an empty vector gives an
// empty JSON array.
template <typename T>
Json listOf(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(toJson(i));
  return a;
}

}  // namespace

Json toJson(const PortInfo& p) {
  return Json{{"port", p.Port}, {"addr", p.Addr}, {"pid", p.PID}, {"proc", p.Proc},
              {"he", p.He},     {"en", p.En},     {"blocked", p.Blocked}};
}

Json toJson(const ProcConns& c) {
  return Json{{"proc", c.Proc}, {"pid", c.PID}, {"count", c.Count}, {"remotes", c.Remotes}, {"addrs", c.Addrs}};
}

Json toJson(const NetStatus& s) {
  // The map becomes a JSON object, so profile names turn into keys in the map's sorted order.
  Json fw = Json::object();
  for (const auto& [name, on] : s.Firewall) fw[name] = on;
  return Json{{"updated", stamp(s.Updated)},
              {"windows", s.Windows},
              {"firewall", fw},
              {"firewall_ok", s.FirewallOK},
              {"def_service", s.DefService},
              {"def_realtime", s.DefRealTime},
              {"def_sig_age", s.DefSigAge},
              {"def_known", s.DefKnown},
              {"ports", listOf(s.Ports)},
              {"conns", listOf(s.Conns)},
              {"established", s.Established},
              {"syn_recv", s.SynRecv},
              {"syn_sources", s.SynSources},
              {"hosts", listOf(s.Hosts)},
              {"vpn", s.VPN},
              {"vpn_names", s.VPNNames},
              {"dns", listOf(s.DNS)},
              {"safe_dns", s.SafeDNS},
              {"flood", s.Flood},
              {"flood_since", stamp(s.FloodSince)},
              {"recv_pps", s.RecvPPS},
              {"sent_pps", s.SentPPS}};
}

// The pointer points into the static table and stays valid for the program's life; a port outside
// the table, such as 80, gives nullptr.
const RiskyPort* riskyPort(int port) {
  for (const auto& r : kRiskyPorts)
    if (r.Port == port) return &r;
  return nullptr;
}

bool listensPublic(std::string_view addr) {
  if (addr == "0.0.0.0" || addr == "::") return true;
  return !addr.empty() && !addr.starts_with("127.") && addr != "::1";
}

void analyzeConns(NetStatus& s, const std::vector<TCPConn>& rows,
                  const std::unordered_map<int, std::string>& names,
                  const std::function<bool(int)>& blocked) {
  auto nameOf = [&](int pid) {
    const auto it = names.find(pid);
    return it == names.end() ? std::string() : it->second;
  };
  struct Seen {
    ProcConns conns;
    std::set<std::string> remotes;
  };
  std::vector<Seen> procs;  // in order of first appearance
  // Maps a PID to its slot in procs, so each process keeps one entry even when its rows are
  // scattered through the table.
  std::unordered_map<int, std::size_t> procIndex;
  std::set<std::string> synSources;
  std::set<int> portsDone;
  for (const auto& r : rows) {
    if (r.State == "Established") {
      ++s.Established;
      // try_emplace adds the next index only for a PID not seen yet; fresh then says a new Seen
      // entry must be appended at that index.
      auto [it, fresh] = procIndex.try_emplace(r.PID, procs.size());
      if (fresh) procs.push_back({{nameOf(r.PID), r.PID, 0, 0, {}}, {}});
      auto& p = procs[it->second];
      ++p.conns.Count;
      p.remotes.insert(r.Remote);
    } else if (r.State == "SynReceived") {
      // SynRecv counts rows while synSources keeps distinct remotes, so two half-open rows from
      // one address give SynRecv 2 and one source.
      ++s.SynRecv;
      synSources.insert(r.Remote);
    } else if (r.State == "Listen") {
      const RiskyPort* risky = riskyPort(r.LocalPort);
      if (!risky || !listensPublic(r.Local) || !portsDone.insert(r.LocalPort).second) continue;
      // An empty blocked function marks every port as unblocked.
      s.Ports.push_back({r.LocalPort, r.Local, r.PID, nameOf(r.PID), risky->He, risky->En,
                         blocked ? blocked(r.LocalPort) : false});
    }
  }
  for (auto& p : procs) {
    // Remotes counts every distinct address, while Addrs keeps at most 20 in the set's text order:
    // 25 remotes give Remotes 25 and 20 addresses.
    p.conns.Remotes = static_cast<int>(p.remotes.size());
    for (const auto& a : p.remotes) {
      if (p.conns.Addrs.size() == 20) break;
      p.conns.Addrs.push_back(a);
    }
    if (p.conns.Proc.empty()) p.conns.Proc = "PID " + std::to_string(p.conns.PID);
    s.Conns.push_back(std::move(p.conns));
  }
  // The stable sort keeps first-appearance order among equal counts, so the cut to 15 below is
  // deterministic.
  std::stable_sort(s.Conns.begin(), s.Conns.end(),
                   [](const ProcConns& a, const ProcConns& b) { return a.Count > b.Count; });
  if (s.Conns.size() > 15) s.Conns.resize(15);
  std::sort(s.Ports.begin(), s.Ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.Port < b.Port; });
  // The set already holds distinct sources in text order; at most 200 of them are copied.
  for (const auto& a : synSources) {
    if (s.SynSources.size() == 200) break;
    s.SynSources.push_back(a);
  }
}

VPNState vpnStatusOf(const std::vector<platform::NetInterface>& interfaces) {
  VPNState v;
  for (const auto& i : interfaces) {
    // An interface counts only when it is up, has at least one address and has a name isVPNName
    // accepts; the names stay in interface-list order.
    if (!i.Up || i.Addrs.empty() || !isVPNName(i.Name)) continue;
    v.VPN = true;
    v.Names.push_back(i.Name);
  }
  return v;
}

bool isSafeDNS(const std::vector<DNSInfo>& dns) {
  // No DNS entries means nothing to vouch for, so the answer is false; otherwise a single server
  // outside the list makes the whole answer false.
  if (dns.empty()) return false;
  for (const auto& d : dns)
    for (const auto& s : d.Servers)
      if (std::find(kSafeDNS.begin(), kSafeDNS.end(), s) == kSafeDNS.end()) return false;
  return true;
}

}  // namespace kes
