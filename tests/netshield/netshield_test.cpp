// The network shield's running parts with their readings and time given:
// the refresh and its failure rules (also through a stand-in PowerShell),
// the refresh, flood and SYN loops' passes, the blocked-port store and the
// guarded stop.
#include "netshield/netshield.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace kes {
namespace {
using namespace std::chrono_literals;

// A fixed instant on the TimePoint clock. Tests can then compare Updated and FloodSince exactly
// without reading the clock.
const TimePoint T0 = TimePoint{} + std::chrono::seconds(1'800'000'000);

// Every reading answers; each test breaks the ones it is about.
NetSources goodSources() {
  // One listener owned by PID 77 on port 3389, one established connection and one half-open from
  // 6.6.6.6. The hosts text has a redirect line and a blocking line, and wg0 among the interfaces
  // makes VPN true.
  NetSources s;
  s.hostsText = [] { return std::optional<std::string>("1.2.3.4 paypal.com\n0.0.0.0 github.com\n"); };
  s.interfaces = [] {
    return std::expected<std::vector<platform::NetInterface>, Error>(
        std::vector<platform::NetInterface>{{"eth0", true, {"10.0.0.2"}}, {"wg0", true, {"10.8.0.2"}}});
  };
  s.firewall = [] {
    return std::expected<std::map<std::string, bool>, Error>(
        std::map<std::string, bool>{{"Domain", true}, {"Public", true}});
  };
  s.defender = [] { return std::expected<netsrc::DefenderState, Error>(netsrc::DefenderState{true, true, 2}); };
  s.connections = [] {
    return std::expected<std::vector<TCPConn>, Error>(std::vector<TCPConn>{
        {"0.0.0.0", 3389, "0.0.0.0", 0, "Listen", 77, ""},
        {"10.0.0.2", 50000, "1.1.1.1", 443, "Established", 78, ""},
        {"10.0.0.2", 3389, "6.6.6.6", 40000, "SynReceived", 0, ""},
    });
  };
  s.procNames = [] { return std::unordered_map<int, std::string>{{77, "termsrv"}, {78, "browser"}}; };
  s.dns = [] {
    return std::expected<std::vector<DNSInfo>, Error>(std::vector<DNSInfo>{{"Ethernet", {"1.1.1.2"}}});
  };
  return s;
}

template <typename T>
std::function<std::expected<T, Error>()> failing() {
  // The type parameter only picks which reading's signature this fits. Every call returns the same
  // error text.
  return [] { return std::expected<T, Error>(std::unexpected(std::string("exit status 1"))); };
}

TEST(RefreshNet, FillsEveryFieldFromItsReading) {
  NetStore store;
  BlockedPorts blocked;
  // Port 3389 is marked blocked so the listener on it must come back with Blocked set.
  blocked.set(3389, true);
  const NetStatus r = refreshNet(store, blocked, goodSources(), T0);
  EXPECT_EQ(r.Updated, T0);
  EXPECT_TRUE(r.Windows);
  EXPECT_TRUE(r.FirewallOK);
  EXPECT_TRUE(r.DefKnown);
  EXPECT_TRUE(r.DefRealTime);
  EXPECT_EQ(r.DefSigAge, 2);
  // Only the listener becomes a port and only the established connection becomes a connection. The
  // SynReceived row appears only in SynRecv and SynSources.
  ASSERT_EQ(r.Ports.size(), 1u);
  EXPECT_EQ(r.Ports[0].Proc, "termsrv");
  EXPECT_TRUE(r.Ports[0].Blocked);
  ASSERT_EQ(r.Conns.size(), 1u);
  // Process names are looked up by owning PID from procNames.
  EXPECT_EQ(r.Conns[0].Proc, "browser");
  EXPECT_EQ(r.Established, 1);
  EXPECT_EQ(r.SynRecv, 1);
  EXPECT_EQ(r.SynSources, std::vector<std::string>{"6.6.6.6"});
  EXPECT_EQ(r.Hosts, (std::vector<HostsHit>{{1, "1.2.3.4", "paypal.com", false}, {2, "0.0.0.0", "github.com", true}}));
  EXPECT_TRUE(r.VPN);
  EXPECT_EQ(r.VPNNames, std::vector<std::string>{"wg0"});
  EXPECT_TRUE(r.SafeDNS);
  // The store holds exactly what refreshNet returned, compared through the JSON form.
  EXPECT_EQ(toJson(store.snapshot()), toJson(r));
}

TEST(RefreshNet, AFailedReadingLeavesItsStartValuesNotTheLastPasssAndKeepsTheFloodFields) {
  NetStore store;
  BlockedPorts blocked;
  (void)refreshNet(store, blocked, goodSources(), T0);
  // Flood fields are written through floodSample, separately from the refresh, so the next refresh
  // must carry them over.
  ASSERT_TRUE(store.floodSample(9000, 10, true, false, T0 + 1s));

  NetSources bad = goodSources();
  bad.hostsText = [] { return std::optional<std::string>(); };
  bad.interfaces = failing<std::vector<platform::NetInterface>>();
  bad.firewall = failing<std::map<std::string, bool>>();
  bad.defender = failing<netsrc::DefenderState>();
  bad.connections = failing<std::vector<TCPConn>>();
  bad.dns = failing<std::vector<DNSInfo>>();
  // Each reading fails here except procNames. The hosts reading returns an empty optional, so its
  // hits come out empty as well.
  const NetStatus r = refreshNet(store, blocked, bad, T0 + 60s);
  EXPECT_EQ(r.Updated, T0 + 60s);
  // Windows stays true even though every reading failed.
  EXPECT_TRUE(r.Windows);
  EXPECT_TRUE(r.Firewall.empty());
  EXPECT_FALSE(r.FirewallOK);
  EXPECT_FALSE(r.DefKnown);
  EXPECT_FALSE(r.DefRealTime);
  EXPECT_TRUE(r.Ports.empty());
  EXPECT_TRUE(r.Conns.empty());
  EXPECT_EQ(r.SynRecv, 0);
  EXPECT_TRUE(r.Hosts.empty());
  EXPECT_FALSE(r.VPN);
  EXPECT_TRUE(r.DNS.empty());
  EXPECT_FALSE(r.SafeDNS);
  // The flood loop's fields are its own.
  EXPECT_TRUE(r.Flood);
  EXPECT_EQ(r.FloodSince, T0 + 1s);
  EXPECT_EQ(r.RecvPPS, 9000);

  // One profile off, or none known, is not "ok".
  NetSources off = goodSources();
  off.firewall = [] {
    return std::expected<std::map<std::string, bool>, Error>(
        std::map<std::string, bool>{{"Domain", true}, {"Public", false}});
  };
  // With Public false one known profile is off, so FirewallOK is false. An empty map was already
  // shown as not OK above.
  EXPECT_FALSE(refreshNet(store, blocked, off, T0).FirewallOK);
}

// A stand-in PowerShell: it logs the script and answers from a file named
// after the script's first cmdlet (Get-NetTCPConnection.out, ...), with
// the exit code and sleep of Get-...code / Get-...sleep when present.
struct FakePowerShell {
  // The directory holds the powershell script, its answer files and the log.
  test::TempDir bin;
  // PATH is replaced by this directory alone for the fixture's lifetime, which is why the script
  // calls sleep and cat by absolute path.
  test::ScopedEnv path{"PATH", bin.path().string()};
  FakePowerShell() {
    // The script logs its last argument, the script text. It takes the word after the first
    // semicolon, up to the first space, as the cmdlet name. A .sleep file makes it exec sleep and
    // print nothing; otherwise it prints the .out file and exits with the .code file's number, or
    // 0.
    test::writeScript(bin.path(), "powershell",
                      "d=\"${0%/*}\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
                      "printf '%s\\n' \"$last\" >> \"$d/log\"\n"
                      "c=\"${last#*;}\"; c=\"${c%% *}\"\n"
                      "[ -f \"$d/$c.sleep\" ] && exec /bin/sleep \"$(/bin/cat \"$d/$c.sleep\")\"\n"
                      "[ -f \"$d/$c.out\" ] && /bin/cat \"$d/$c.out\"\n"
                      "[ -f \"$d/$c.code\" ] && exit \"$(/bin/cat \"$d/$c.code\")\"\nexit 0\n");
    // The default answers give three enabled profiles, Defender with signature age 1, a listener
    // on 445 owned by PID 4, one established connection owned by PID 9100, and two DNS entries.
    answer("Get-NetFirewallProfile", "\"Name\",\"Enabled\"\r\n\"Domain\",\"True\"\r\n\"Private\",\"True\"\r\n"
                                     "\"Public\",\"True\"\r\n");
    answer("Get-MpComputerStatus", "{\r\n    \"AMServiceEnabled\":  true,\r\n"
                                   "    \"RealTimeProtectionEnabled\":  true,\r\n    \"AntivirusSignatureAge\":  1\r\n}\r\n");
    answer("Get-NetTCPConnection",
           "\"LocalAddress\",\"LocalPort\",\"RemoteAddress\",\"RemotePort\",\"State\",\"OwningProcess\"\r\n"
           "\"0.0.0.0\",\"445\",\"0.0.0.0\",\"0\",\"Listen\",\"4\"\r\n"
           "\"192.168.1.5\",\"52000\",\"140.82.112.3\",\"443\",\"Established\",\"9100\"\r\n");
    answer("Get-DnsClientServerAddress",
           "[{\"InterfaceAlias\":\"Ethernet\",\"ServerAddresses\":[\"1.1.1.2\",\"1.0.0.2\"]},"
           "{\"InterfaceAlias\":\"Loopback Pseudo-Interface 1\",\"ServerAddresses\":[\"127.0.0.1\"]}]");
  }
  void answer(const std::string& cmdlet, const std::string& text) { test::writeText(bin / (cmdlet + ".out"), text); }
  // The .out answer is still printed, so only the exit status marks the failure.
  void fail(const std::string& cmdlet, int code) {
    test::writeText(bin / (cmdlet + ".code"), std::to_string(code));
  }
  // 60 s is well past the command's time-out, so a test that waits it out exposes a missing
  // time-out.
  void hang(const std::string& cmdlet) { test::writeText(bin / (cmdlet + ".sleep"), "60"); }
  std::string log() { return test::readText(bin / "log"); }
};

// The encoding assignment comes before the first semicolon, which is why the script's cmdlet name
// is the word after it.
std::string psLine(const char* script) {
  return std::string("[Console]::OutputEncoding=[Text.Encoding]::UTF8;") + script + "\n";
}

// Hosts reading is empty and PID 4 is the only known process, so the refresh's PowerShell traffic
// is the only part under test.
NetSources toolsOnly() {
  NetSources s = toolSources();
  s.hostsText = [] { return std::optional<std::string>(); };
  s.procNames = [] { return std::unordered_map<int, std::string>{{4, "System"}}; };
  return s;
}

TEST(RefreshNetThroughPowerShell, TheFourScriptsInOrderAndTheirAnswers) {
  FakePowerShell ps;
  NetStore store;
  BlockedPorts blocked;
  const NetStatus r = refreshNet(store, blocked, toolsOnly(), T0);
  // One call per reading, in this exact order: firewall, Defender, TCP, DNS.
  EXPECT_EQ(ps.log(), psLine(netsrc::kFirewallScript) + psLine(netsrc::kDefenderScript) +
                          psLine(netsrc::kTcpScript) + psLine(netsrc::kDnsScript));
  EXPECT_EQ(r.Firewall.size(), 3u);
  EXPECT_TRUE(r.FirewallOK);
  EXPECT_TRUE(r.DefKnown);
  EXPECT_EQ(r.DefSigAge, 1);
  ASSERT_EQ(r.Ports.size(), 1u);
  EXPECT_EQ(r.Ports[0].Proc, "System");
  // PID 9100 has no known name, so it is shown as "PID 9100".
  EXPECT_EQ(r.Conns.at(0).Proc, "PID 9100");
  EXPECT_EQ(r.DNS, (std::vector<DNSInfo>{{"Ethernet", {"1.1.1.2", "1.0.0.2"}}}));
  EXPECT_TRUE(r.SafeDNS);
}

TEST(RefreshNetThroughPowerShell, EachFailingCommandEmptiesOnlyItsOwnFields) {
  FakePowerShell ps;
  NetStore store;
  BlockedPorts blocked;
  // Each iteration fails one command through its .code file and removes that file at the end. The
  // next pass then sees only its own failure.
  for (const char* c : {"Get-NetFirewallProfile", "Get-MpComputerStatus", "Get-NetTCPConnection",
                        "Get-DnsClientServerAddress"}) {
    SCOPED_TRACE(c);
    ps.fail(c, 1);
    const NetStatus r = refreshNet(store, blocked, toolsOnly(), T0);
    const std::string cmd = c;
    EXPECT_EQ(r.Firewall.empty(), cmd == "Get-NetFirewallProfile");
    EXPECT_EQ(r.FirewallOK, cmd != "Get-NetFirewallProfile");
    EXPECT_EQ(r.DefKnown, cmd != "Get-MpComputerStatus");
    EXPECT_EQ(r.Ports.empty(), cmd == "Get-NetTCPConnection");
    // The default TCP answer holds one established connection, so Established is 1 unless the TCP
    // command failed.
    EXPECT_EQ(r.Established, cmd == "Get-NetTCPConnection" ? 0 : 1);
    EXPECT_EQ(r.DNS.empty(), cmd == "Get-DnsClientServerAddress");
    EXPECT_EQ(r.SafeDNS, cmd != "Get-DnsClientServerAddress");
    std::filesystem::remove(ps.bin / (cmd + ".code"));
  }
}

TEST(RefreshNetThroughPowerShell, SingleObjectsNonObjectsAndEmptyAnswers) {
  FakePowerShell ps;
  NetStore store;
  BlockedPorts blocked;
  // One interface comes as a bare object; Defender as a list is not its object.
  ps.answer("Get-DnsClientServerAddress", "{\"InterfaceAlias\":\"Wi-Fi\",\"ServerAddresses\":\"9.9.9.9\"}");
  // Defender's answer wrapped in an array is not taken as its status object, so DefKnown stays
  // false.
  ps.answer("Get-MpComputerStatus",
            "[{\"AMServiceEnabled\":true,\"RealTimeProtectionEnabled\":true,\"AntivirusSignatureAge\":1}]");
  // Empty output counts as no data: no firewall profiles, so not OK, and no connections.
  ps.answer("Get-NetFirewallProfile", "");
  ps.answer("Get-NetTCPConnection", "");
  NetStatus r = refreshNet(store, blocked, toolsOnly(), T0);
  EXPECT_EQ(r.DNS, (std::vector<DNSInfo>{{"Wi-Fi", {"9.9.9.9"}}}));
  EXPECT_TRUE(r.SafeDNS);
  EXPECT_FALSE(r.DefKnown);
  EXPECT_TRUE(r.Firewall.empty());
  EXPECT_FALSE(r.FirewallOK);
  EXPECT_EQ(r.Established, 0);
}

TEST(RefreshNetThroughPowerShell, ACommandPastItsTimeOutCountsAsFailedAndTheRestGoOn) {
  FakePowerShell ps;
  ps.hang("Get-MpComputerStatus");
  NetStore store;
  BlockedPorts blocked;
  const auto start = std::chrono::steady_clock::now();
  const NetStatus r = refreshNet(store, blocked, toolsOnly(), T0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound allows for timing slack. The upper bound shows the 60 s sleep was cut short by
  // the time-out.
  EXPECT_GE(took, 19s);  // the command's 20 s, not the stand-in's 60
  EXPECT_LT(took, 50s);
  // Only Defender's fields are lost; the later TCP and DNS commands still run and fill theirs.
  EXPECT_FALSE(r.DefKnown);
  EXPECT_TRUE(r.FirewallOK);
  EXPECT_EQ(r.Established, 1);
  EXPECT_TRUE(r.SafeDNS);
}

// ---- the loops' passes -----------------------------------------------------

struct LoopRig {
  NetStore store;
  BlockedPorts blocked;
  Settings conf;
  EventLog events{nullptr, nullptr};
  // The read counters show whether a loop read the counters or the half-open list at all while
  // NetGuard is off.
  int packetReads = 0;
  int halfOpenReads = 0;
  // The counter sample the packets reading returns on its next call.
  PacketCounts next;
  std::vector<TCPConn> halfOpen;
  NetParts parts() {
    NetParts p;
    p.store = &store;
    p.blocked = &blocked;
    // conf is copied on each call, so a test can flip NetGuard between passes and the next pass
    // sees it.
    p.settings = [this] { return conf; };
    p.events = &events;
    p.sources = goodSources();
    p.packets = [this] {
      ++packetReads;
      return std::expected<PacketCounts, Error>(next);
    };
    p.halfOpen = [this] {
      ++halfOpenReads;
      return std::expected<std::vector<TCPConn>, Error>(halfOpen);
    };
    return p;
  }
  // Filters the event log's snapshot by Kind, keeping order.
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (auto& e : events.snapshot())
      if (e.Kind == kind) out.push_back(e);
    return out;
  }
};

TEST(NetRefreshPass, RedirectsAlertCriticalOnEveryPassWhileTheShieldIsOn) {
  LoopRig rig;
  netRefreshPass(rig.parts(), T0);
  netRefreshPass(rig.parts(), T0 + 60s);
  const auto evs = rig.of("network");
  // The redirect alerts on every pass, not once, so two passes give two events. The blocking line
  // raises no event.
  ASSERT_EQ(evs.size(), 2u);  // the blocking line raises none
  for (const auto& e : evs) {
    EXPECT_EQ(e.Sev, "critical");
    EXPECT_EQ(e.Ref, "hosts|paypal.com");
    EXPECT_EQ(e.En, "The hosts file redirects paypal.com to another server (1.2.3.4) — malware does this to steal passwords");
    EXPECT_EQ(e.He, "קובץ hosts מפנה את paypal.com לשרת אחר (1.2.3.4) — נוזקות עושות את זה כדי לגנוב סיסמאות");
  }
  rig.conf.NetGuard = false;
  // With NetGuard off no event is added, but the refresh still updates the store.
  netRefreshPass(rig.parts(), T0 + 120s);
  EXPECT_EQ(rig.of("network").size(), 2u);
  EXPECT_EQ(rig.store.snapshot().Hosts.size(), 2u);  // listed either way
  EXPECT_EQ(rig.store.snapshot().Updated, T0 + 120s);
}

TEST(FloodWatch, ThirdFloodLikeIntervalSetsTheFloodWithOneAlertAndItHoldsThirtySeconds) {
  LoopRig rig;
  FloodWatch w;
  // Nonzero starting totals show that rates come from differences, not from the totals.
  std::uint64_t recv = 1'000'000, sent = 500'000;
  auto at = [&](std::chrono::milliseconds t, std::uint64_t in, std::uint64_t out) {
    recv += in;
    sent += out;
    rig.next = {recv, sent, true};
    w.pass(rig.parts(), T0 + t);
    return rig.store.snapshot();
  };
  // 10,000 packets/s in, 500 out: primes, then two quiet flood-like intervals.
  EXPECT_FALSE(at(0ms, 0, 0).Flood);
  // 30000 / 3 s = 10000 in and 1500 / 3 = 500 out per second.
  EXPECT_FALSE(at(3000ms, 30000, 1500).Flood);
  EXPECT_EQ(rig.store.snapshot().RecvPPS, 10000);
  EXPECT_EQ(rig.store.snapshot().SentPPS, 500);
  EXPECT_FALSE(at(6000ms, 30000, 1500).Flood);
  // The 6 s → 9 s interval is the third flood-like one in a row, so Flood is set and FloodSince is
  // this pass's time.
  NetStatus s = at(9000ms, 30000, 1500);
  EXPECT_TRUE(s.Flood);
  EXPECT_EQ(s.FloodSince, T0 + 9s);
  for (int i = 4; i <= 6; ++i) EXPECT_TRUE(at(std::chrono::milliseconds(i * 3000), 30000, 1500).Flood);
  auto evs = rig.of("flood");
  // Further flood passes keep the flag without raising another alert.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Sev, "high");
  EXPECT_EQ(evs[0].Ref, "");
  EXPECT_EQ(evs[0].En, "Possible flood (DDoS) attack: 10000 inbound packets/s with no matching outbound traffic");
  EXPECT_EQ(evs[0].He, "חשד להתקפת הצפה (DDoS): 10000 חבילות נכנסות בשנייה בלי תעבורה יוצאת מתאימה");

  // Calm from 21 s: the flag holds until more than 30 s after 9 s.
  EXPECT_TRUE(at(21000ms, 300, 300).Flood);
  EXPECT_TRUE(at(39000ms, 300, 300).Flood);   // exactly 30 s: not more
  // 3 packets in 3 ms is 1000 per second, calm, and 30.003 s have passed since 9 s, so the flag
  // clears.
  EXPECT_FALSE(at(39003ms, 3, 3).Flood);
  EXPECT_EQ(rig.store.snapshot().FloodSince, T0 + 9s);  // kept as the last flood's start
  EXPECT_EQ(rig.of("flood").size(), 1u);
}

TEST(FloodWatch, AFloodLikeIntervalBelowTheThirdKeepsTheFlagAndADownloadIsNeverOne) {
  LoopRig rig;
  FloodWatch w;
  std::uint64_t recv = 0, sent = 0;
  auto at = [&](int sec, std::uint64_t in, std::uint64_t out) {
    recv += in;
    sent += out;
    rig.next = {recv, sent, true};
    w.pass(rig.parts(), T0 + std::chrono::seconds(sec));
    return rig.store.snapshot().Flood;
  };
  // 10,000 in with 2,000 out (a download) is never flagged.
  for (int t = 0; t <= 21; t += 3) EXPECT_FALSE(at(t, 30000, 6000));
  EXPECT_FALSE(at(24, 30000, 300));
  EXPECT_FALSE(at(27, 30000, 300));
  EXPECT_TRUE(at(30, 30000, 300));  // the third flood-like interval
  // 600 over 6 s is 100 per second, calm, and only 6 s have passed since FloodSince at 30 s.
  EXPECT_TRUE(at(36, 600, 600));    // calm, 6 s in: held
  // More than 30 s in, an interval that is flood-like but only the first
  // in a row keeps the flag; the next calm one clears it.
  EXPECT_TRUE(at(66, 300000, 300));
  EXPECT_FALSE(at(69, 300, 300));
  // The second flag period never came about, so there is still only the first alert.
  EXPECT_EQ(rig.of("flood").size(), 1u);
}

TEST(FloodWatch, NothingIsReadWhileTheShieldIsOffAndAFailedReadChangesNothing) {
  LoopRig rig;
  FloodWatch w;
  rig.conf.NetGuard = false;
  rig.next = {100, 100, true};
  w.pass(rig.parts(), T0);
  // The shield check comes before the read, so nothing is read and the detector stays unprimed.
  EXPECT_EQ(rig.packetReads, 0);
  EXPECT_FALSE(w.detector().primed);
  rig.conf.NetGuard = true;
  NetParts p = rig.parts();
  p.packets = [] { return std::expected<PacketCounts, Error>(std::unexpected(std::string("exit status 1"))); };
  w.pass(p, T0);
  // A failed read leaves the detector untouched rather than priming it.
  EXPECT_FALSE(w.detector().primed);
}

TEST(SynPass, CountsSourcesAndAlertsFromFortyOnEveryPass) {
  LoopRig rig;
  // Spreads n half-open connections round-robin over `sources` addresses.
  auto load = [&](int n, int sources) {
    rig.halfOpen.clear();
    for (int i = 0; i < n; ++i)
      rig.halfOpen.push_back({"10.0.0.2", 3389, "203.0.113." + std::to_string(i % sources + 1), 40000 + i,
                              "SynReceived", 0, ""});
  };
  // 39 half-open connections are still counted and stored, but 40 is the alert threshold.
  load(39, 3);
  synPass(rig.parts());
  EXPECT_EQ(rig.store.snapshot().SynRecv, 39);
  EXPECT_EQ(rig.store.snapshot().SynSources.size(), 3u);
  EXPECT_TRUE(rig.of("flood").empty());
  load(40, 3);
  synPass(rig.parts());
  // The alert repeats on every pass at or above 40, so two passes give two events.
  synPass(rig.parts());
  const auto evs = rig.of("flood");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Ref, "syn");
  EXPECT_EQ(evs[0].Sev, "high");
  EXPECT_EQ(evs[0].En, "SYN flood on this PC: 40 half-open connections from 3 addresses. You can block them in Network Shield");
  EXPECT_EQ(evs[0].He, "התקפת SYN על המחשב: 40 ניסיונות חיבור פתוחים מ-3 כתובות. אפשר לחסום אותן במגן הרשת");
  rig.conf.NetGuard = false;
  synPass(rig.parts());
  // Three reads came from the passes with NetGuard on; the pass with it off read nothing.
  EXPECT_EQ(rig.halfOpenReads, 3);
}

TEST(NetworkWorkers, TheThreeLoopsWithTheirRhythms) {
  LoopRig rig;
  const auto list = networkWorkers(rig.parts());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "flood loop");
  EXPECT_EQ(list[0].period, 3s);
  // atOnce is true only for the refresh loop, so the other two wait one period before their first
  // pass.
  EXPECT_FALSE(list[0].atOnce);
  EXPECT_EQ(list[1].name, "SYN loop");
  EXPECT_EQ(list[1].period, 15s);
  EXPECT_FALSE(list[1].atOnce);
  EXPECT_EQ(list[2].name, "network refresh loop");
  EXPECT_EQ(list[2].period, 60s);
  EXPECT_TRUE(list[2].atOnce);
}

// ---- stores, paths and the guarded stop --------------------------------------

TEST(BlockedPorts, LoadReplacesOnSuccessAndKeepsOnFailure) {
  BlockedPorts b;
  b.set(21, true);
  // A successful load replaces the whole set, so port 21 is no longer blocked.
  loadBlockedPorts(b, [] { return std::expected<std::set<int>, Error>(std::set<int>{445, 3389}); });
  EXPECT_FALSE(b.isBlocked(21));
  EXPECT_TRUE(b.isBlocked(445));
  EXPECT_TRUE(b.isBlocked(3389));
  // A failed load keeps the previous set.
  loadBlockedPorts(b, failing<std::set<int>>());
  EXPECT_TRUE(b.isBlocked(445));
  // An empty successful load clears every port.
  loadBlockedPorts(b, [] { return std::expected<std::set<int>, Error>(std::set<int>{}); });
  EXPECT_FALSE(b.isBlocked(445));
  // set(…, false) removes a port again.
  b.set(23, true);
  b.set(23, false);
  EXPECT_FALSE(b.isBlocked(23));
}

TEST(HostsPath, SystemRootWhenSetElseTheSystemsOwn) {
  {
    test::ScopedEnv root("SystemRoot", "/tmp/win");
    EXPECT_EQ(hostsPath(), std::filesystem::path("/tmp/win/System32/drivers/etc/hosts"));
  }
  // An empty SystemRoot counts as unset.
  test::ScopedEnv root("SystemRoot", "");
  EXPECT_EQ(hostsPath(), std::filesystem::path("/etc/hosts"));
}

TEST(KillPidGuarded, RefusesTheSystemsAndItsOwnAndStopsTheRestByTheirImage) {
  std::vector<std::string> calls;
  KillDeps d;
  d.selfPid = 4242;
  // 700's name is a full path in mixed case with no image. 950 is listed without an image, and
  // 1234 is not listed at all.
  d.listProcs = [] {
    return std::vector<platform::Proc>{{600, "LSASS.EXE", "C:\\Windows\\System32\\lsass.exe"},
                                       {700, "C:\\Windows\\System32\\SvcHost.exe", ""},
                                       {800, "notepad.exe", "C:\\Windows\\notepad.exe"},
                                       {900, "gone.exe", "C:\\gone.exe"},
                                       {950, "kthread", ""}};
  };
  d.killProc = [&](int pid) -> std::expected<void, Error> {
    calls.push_back("proc " + std::to_string(pid));
    return {};
  };
  d.killImage = [&](int pid, std::string_view image) -> std::expected<void, platform::KillRefusal> {
    calls.push_back("image " + std::to_string(pid) + " " + std::string(image));
    if (pid == 900) return std::unexpected(platform::KillRefusal{true, "another image"});
    return {};
  };
  // 0, 4 and the process's own PID are refused as "protected process". 600 and 700 are refused
  // because their listed names are system processes, in any case and even as a full path.
  const std::pair<int, std::expected<void, Error>> cases[] = {
      {0, std::unexpected(std::string("protected process"))},
      {4, std::unexpected(std::string("protected process"))},
      {4242, std::unexpected(std::string("protected process"))},
      {600, std::unexpected(std::string("protected system process"))},
      {700, std::unexpected(std::string("protected system process"))},
      {800, {}},
      {900, std::unexpected(std::string("the process is no longer running"))},
      {950, {}},   // listed without an image: stopped by its ID
      {1234, {}},  // not listed: stopped by its ID
  };
  for (const auto& [pid, want] : cases) EXPECT_EQ(killPidGuarded(pid, d), want) << pid;
  // Refused PIDs reach neither kill function. Listed processes with an image are stopped by image.
  // A refusal with the first flag set becomes "no longer running". PIDs with no image go to
  // killProc.
  EXPECT_EQ(calls, (std::vector<std::string>{"image 800 C:\\Windows\\notepad.exe", "image 900 C:\\gone.exe",
                                             "proc 950", "proc 1234"}));
}

}  // namespace
}  // namespace kes
