/*
 * Feeds hand-built TCP rows into analyzeConns and checks the NetStatus it fills: the exposed risky
 * listeners, the busiest processes with their remote addresses, and the half-open connection
 * sources. It also tests listensPublic, vpnStatusOf and isSafeDNS on small inputs. It checks the
 * key order and zero values of the JSON that toJson builds.
 */
#include "netshield/netstatus.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

// The remote port is always 443 and the last field is empty, so each case only states the local
// address and port, the remote address, the state and the PID.
TCPConn row(const char* local, int lport, const char* remote, const char* state, int pid) {
  return {local, lport, remote, 443, state, pid, ""};
}

// Only the 445 and 3389 rows survive. 3306 and 5900 listen on loopback, 8080 is not a table port,
// and 21 is Bound rather than Listen. The second 3389 row is dropped, so the first row's address
// and PID are the ones kept.
TEST(AnalyzeConns, RiskyListenersExposedOnlyFirstOfEachPort) {
  const std::vector<TCPConn> rows = {
      row("127.0.0.1", 3306, "0.0.0.0", "Listen", 9),  // loopback only: ignored
      row("0.0.0.0", 3389, "0.0.0.0", "Listen", 1204),
      row("::", 3389, "::", "Listen", 1205),  // the same port again
      row("192.168.1.20", 445, "0.0.0.0", "Listen", 4),
      row("0.0.0.0", 8080, "0.0.0.0", "Listen", 7),  // not a table port
      row("::1", 5900, "::", "Listen", 8),
      row("10.0.0.5", 21, "0.0.0.0", "Bound", 3),  // not listening
  };
  NetStatus s;
  // The map names PIDs, here only 1204. The lambda says which ports are already blocked, and only
  // 445 is.
  analyzeConns(s, rows, {{1204, "svchost.exe"}}, [](int port) { return port == 445; });
  ASSERT_EQ(s.Ports.size(), 2u);
  // PID 4 is not in the name map, so Proc stays empty. Blocked is true because the predicate
  // returned true for 445.
  EXPECT_EQ(s.Ports[0], (PortInfo{445, "192.168.1.20", 4, "", "SMB / שיתוף קבצים (נוצל ב-WannaCry)",
                                  "SMB / file sharing (exploited by WannaCry)", true}));
  EXPECT_EQ(s.Ports[1].Port, 3389);
  EXPECT_EQ(s.Ports[1].Addr, "0.0.0.0");
  EXPECT_EQ(s.Ports[1].Proc, "svchost.exe");
  EXPECT_FALSE(s.Ports[1].Blocked);
  // Listen rows are not counted as established.
  EXPECT_EQ(s.Established, 0);
}

TEST(AnalyzeConns, ProcessesByCountWithSortedCutAddresses) {
  std::vector<TCPConn> rows;
  // 25 addresses of one process, written in an order text sorting changes.
  std::vector<std::string> addrs;
  for (int i = 1; i <= 25; ++i) addrs.push_back("10.0.0." + std::to_string(i * 4));
  for (const auto& a : addrs) rows.push_back({"192.168.1.20", 50000, a, 443, "Established", 100, ""});
  // Three connections of another to one address; one row in another state.
  for (int i = 0; i < 3; ++i) rows.push_back(row("192.168.1.20", 50100, "8.8.8.8", "Established", 200));
  rows.push_back(row("192.168.1.20", 50200, "8.8.4.4", "TimeWait", 200));
  rows.push_back(row("192.168.1.20", 50200, "8.8.4.4", "CloseWait", 200));
  NetStatus s;
  analyzeConns(s, rows, {{100, "chrome.exe"}}, nullptr);
  // 25 + 3 Established rows; the TimeWait and CloseWait rows are not counted.
  EXPECT_EQ(s.Established, 28);
  ASSERT_EQ(s.Conns.size(), 2u);
  EXPECT_EQ(s.Conns[0].Proc, "chrome.exe");
  EXPECT_EQ(s.Conns[0].Count, 25);
  EXPECT_EQ(s.Conns[0].Remotes, 25);
  // Addrs is cut to 20 entries, while Remotes still holds the full distinct count of 25.
  ASSERT_EQ(s.Conns[0].Addrs.size(), 20u);
  EXPECT_EQ(s.Conns[0].Addrs.front(), "10.0.0.100");  // text order: "10.0.0.100" < "10.0.0.12"
  EXPECT_EQ(s.Conns[0].Addrs[1], "10.0.0.12");
  EXPECT_EQ(s.Conns[1], (ProcConns{"PID 200", 200, 3, 1, {"8.8.8.8"}}));
}

TEST(AnalyzeConns, FifteenBusiestProcessesAndHalfOpenSources) {
  std::vector<TCPConn> rows;
  // PID p gets p Established rows, so the 15 busiest are PIDs 20 down to 6, and PIDs 1 to 5 are
  // dropped.
  for (int pid = 1; pid <= 20; ++pid)
    for (int n = 0; n < pid; ++n) rows.push_back(row("10.1.1.1", 40000 + n, "1.2.3.4", "Established", pid));
  for (int i = 0; i < 250; ++i)
    rows.push_back(row("10.1.1.1", 443, ("172.16." + std::to_string(i / 100) + "." + std::to_string(i % 100)).c_str(),
                       "SynReceived", 4));
  rows.push_back(row("10.1.1.1", 443, "172.16.0.0", "SynReceived", 4));  // a source twice
  NetStatus s;
  analyzeConns(s, rows, {}, nullptr);
  ASSERT_EQ(s.Conns.size(), 15u);
  EXPECT_EQ(s.Conns.front().PID, 20);
  EXPECT_EQ(s.Conns.back().PID, 6);
  // Every SynReceived row counts, including the repeated source: 250 + 1.
  EXPECT_EQ(s.SynRecv, 251);
  // SynSources is capped at 200 and sorted as text.
  ASSERT_EQ(s.SynSources.size(), 200u);
  EXPECT_EQ(s.SynSources.front(), "172.16.0.0");
  EXPECT_TRUE(std::is_sorted(s.SynSources.begin(), s.SynSources.end()));
}

TEST(ListensPublic, WhichAddressesAreExposed) {
  // Wildcard, private and zoned link-local addresses count as exposed; empty and loopback
  // addresses do not.
  for (const char* a : {"0.0.0.0", "::", "192.168.1.20", "fe80::1%12", "10.0.0.1"}) EXPECT_TRUE(listensPublic(a)) << a;
  for (const char* a : {"", "127.0.0.1", "127.5.5.5", "::1"}) EXPECT_FALSE(listensPublic(a)) << a;
}

TEST(VpnAndDns, InterfacesUpWithAnAddressAndFilteringResolvers) {
  const std::vector<platform::NetInterface> ifs = {
      {"lo", true, {"127.0.0.1"}},
      {"wg0", true, {"10.8.0.2"}},
      {"CloudflareWARP", false, {"172.16.0.2"}},  // down
      {"ProtonVPN", true, {}},                    // no address
      {"vEthernet (WARP)", true, {"172.20.0.1"}},
      {"tun-vpn", true, {"10.9.0.2"}},
  };
  const auto v = vpnStatusOf(ifs);
  EXPECT_TRUE(v.VPN);
  // Kept in input order. "lo", the down interface, the one without an address, and "vEthernet
  // (WARP)" are left out.
  EXPECT_EQ(v.Names, (std::vector<std::string>{"wg0", "tun-vpn"}));
  EXPECT_FALSE(vpnStatusOf({}).VPN);

  // An empty list is not safe, and one interface on a plain router resolver makes the whole answer
  // false.
  EXPECT_FALSE(isSafeDNS({}));
  EXPECT_TRUE(isSafeDNS({{"Ethernet", {"1.1.1.2", "1.0.0.2"}}}));
  EXPECT_FALSE(isSafeDNS({{"Ethernet", {"1.1.1.2", "1.0.0.2"}}, {"Wi-Fi", {"192.168.1.1"}}}));
}

TEST(NetStatusJson, KeysInOrderAndTheZeroRecord) {
  const auto j = toJson(NetStatus{});
  std::vector<std::string> keys;
  // Iterating the object checks that Json keeps insertion order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"updated", "windows", "firewall", "firewall_ok", "def_service",
                                            "def_realtime", "def_sig_age", "def_known", "ports", "conns",
                                            "established", "syn_recv", "syn_sources", "hosts", "vpn", "vpn_names",
                                            "dns", "safe_dns", "flood", "flood_since", "recv_pps", "sent_pps"}));
  // The zero time stamp renders as year 1, and an empty firewall map renders as an empty object.
  EXPECT_EQ(j["updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["firewall"], Json::object());
  NetStatus s;
  s.Conns.push_back({"chrome.exe", 100, 2, 1, {"8.8.8.8"}});
  // A compact dump with no spaces, with fields in the order proc, pid, count, remotes, addrs.
  EXPECT_EQ(dumpJson(toJson(s)["conns"]), R"([{"proc":"chrome.exe","pid":100,"count":2,"remotes":1,"addrs":["8.8.8.8"]}])");
}

}  // namespace
}  // namespace kes
