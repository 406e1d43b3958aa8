/*
 * Tests netAction, which turns a requested network action into an elevated PowerShell script, or
 * an argument list for the hosts repair off Windows. It changes the port store and calls refresh
 * only after the elevated step succeeds. Rig wires NetActionDeps to its own members: the elevated
 * hooks record what they get and fail with answer when it is set, and a fixed localNow makes rule
 * names predictable. The tests cover exact scripts, rejection of ports and addresses from outside,
 * the hosts rewrite and its quoting, declined prompts, and which actions run on Linux.
 */
#include <gtest/gtest.h>

#include "core/cmd.h"
#include "netshield/actions.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;

// The actions with a recording stand-in for the consent prompt.
struct Rig {
  NetStore store;
  BlockedPorts blocked;
  test::TempDir dir;
  fs::path hosts;
  std::vector<std::string> scripts;
  std::vector<std::vector<std::string>> argLists;
  std::optional<std::string> answer;  // what the elevated command fails with
  int refreshed = 0;
  // Points at store and blocked, and its lambdas capture this, so a copied Rig would still act on
  // the original's members.
  NetActionDeps deps;

  explicit Rig(bool windows = true, const std::string& sub = "data") {
    // The folder name holds an apostrophe so that path quoting is exercised.
    hosts = dir / "etc it's" / "hosts";
    deps.store = &store;
    deps.blocked = &blocked;
    deps.dataDir = dir / sub;
    deps.windows = windows;
    deps.hostsFile = [this] { return hosts; };
    deps.elevated = [this](const std::string& s) -> Status {
      scripts.push_back(s);
      if (answer) return failure(*answer);
      return {};
    };
    deps.elevatedArgs = [this](const std::vector<std::string>& a) -> Status {
      argLists.push_back(a);
      if (answer) return failure(*answer);
      // Accepted: the command runs as it would behind the prompt.
      auto r = runCmd(std::chrono::seconds(10), a[0], {a.begin() + 1, a.end()});
      if (r.err) return failure(*r.err);
      return {};
    };
    // tm_year counts from 1900 and tm_mon from zero, and these fields give the minute stamp in the
    // flood rule names.
    deps.localNow = [] {
      std::tm t{};
      t.tm_year = 2026 - 1900;
      t.tm_mon = 0;
      t.tm_mday = 5;
      t.tm_hour = 7;
      t.tm_min = 3;
      return t;
    };
    deps.refresh = [this] { ++refreshed; };
  }
  // The error text, if any.
  std::optional<std::string> act(std::string a, int port = 0, std::vector<std::string> ips = {}) {
    // Success gives nullopt and failure its error text, so tests compare plain strings.
    auto done = netAction(deps, {std::move(a), port, std::move(ips)});
    if (done) return std::nullopt;
    return done.error().text();
  }
};

TEST(NetActions, EachActionsScript) {
  Rig r;
  // Flood sources come from the store's half-open list, and only the public ones reach the rule.
  r.store.setHalfOpen(50, {"203.0.113.9", "10.0.0.5", "2001:db8::1"});
  struct Case {
    NetActionRequest req;
    std::string script;
  };
  // Blocking removes any same-named rule before adding it, which is why blocking one port twice
  // asks for identical scripts. blockips keeps only the public entries, in the order given.
  const std::vector<Case> cases = {
      {{"port", 3389},
       "$ErrorActionPreference='Stop';Remove-NetFirewallRule -DisplayName 'Kestrane: block inbound 3389' "
       "-ErrorAction SilentlyContinue;New-NetFirewallRule -DisplayName 'Kestrane: block inbound 3389' "
       "-Direction Inbound -Protocol TCP -LocalPort 3389 -Action Block -Profile Any | Out-Null"},
      {{"unblock_port", 3389},
       "Remove-NetFirewallRule -DisplayName 'Kestrane: block inbound 3389' -ErrorAction SilentlyContinue"},
      {{"flood"},
       "New-NetFirewallRule -DisplayName 'Kestrane: block flood sources 2026-01-05 07:03' -Direction Inbound "
       "-RemoteAddress @('203.0.113.9','2001:db8::1') -Action Block -Profile Any"},
      {{"blockips", 0, {"8.8.8.8", "192.168.1.1", "1.1.1.1"}},
       "New-NetFirewallRule -DisplayName 'Kestrane: block flood sources 2026-01-05 07:03' -Direction Inbound "
       "-RemoteAddress @('8.8.8.8','1.1.1.1') -Action Block -Profile Any"},
      {{"dns_on"},
       "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ServerAddresses "
       "('1.1.1.2','1.0.0.2')"},
      {{"dns_off"}, "Get-NetAdapter | Where-Object Status -eq 'Up' | Set-DnsClientServerAddress -ResetServerAddresses"},
      {{"defender"}, "Set-MpPreference -DisableRealtimeMonitoring $false; Update-MpSignature"},
      {{"firewall"}, "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled True"},
  };
  for (const auto& c : cases) {
    r.scripts.clear();
    EXPECT_TRUE(netAction(r.deps, c.req)) << c.req.Act;
    ASSERT_EQ(r.scripts.size(), 1u) << c.req.Act;
    EXPECT_EQ(r.scripts[0], c.script) << c.req.Act;
  }
  // Each successful action calls refresh once.
  EXPECT_EQ(r.refreshed, static_cast<int>(cases.size()));
  // Blocking twice asks for the same one rule; unblocking clears the mark.
  EXPECT_EQ(r.act("port", 445), std::nullopt);
  EXPECT_EQ(r.act("port", 445), std::nullopt);
  EXPECT_EQ(r.scripts.end()[-1], r.scripts.end()[-2]);
  EXPECT_TRUE(r.blocked.isBlocked(445));
  EXPECT_EQ(r.act("unblock_port", 445), std::nullopt);
  EXPECT_FALSE(r.blocked.isBlocked(445));
  EXPECT_FALSE(r.blocked.isBlocked(3389));
  r.scripts.clear();
  // Unknown names fail before any script is built.
  EXPECT_EQ(r.act("reboot"), "unknown");
  EXPECT_EQ(r.act(""), "unknown");
  EXPECT_TRUE(r.scripts.empty());
}

TEST(NetActions, OutsideValuesNeverChangeAScript) {
  Rig r;
  // Ports: only the risky table's, whatever the number.
  for (int port : {8080, 0, -1, 65536, 70000, 2147483647})
    EXPECT_EQ(r.act("port", port), "port not allowed") << port;
  // A refused port neither prompts nor marks the store.
  EXPECT_TRUE(r.scripts.empty());
  EXPECT_FALSE(r.blocked.isBlocked(8080));
  // Addresses: anything that is not plainly a public address is left out.
  std::vector<std::string> hostile = {
      "1.2.3.4'; Remove-Item C:\\ -Recurse; '", "8.8.8.8;calc", "$(calc)", "8.8.8.8\n", "\n8.8.8.8",
      "8.8.8.8 ", "'8.8.8.8'", "8.8.8.8`", "‘8.8.8.8’", "1.1.1.1,2.2.2.2", "@(1)", "8.8.8", "08.8.8.8",
      "256.1.1.1", "::1", "127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
      "fc00::1", "fd12:3456::1", "fe80::1", "0.0.0.0", "::", "169.254.1.1", "224.0.0.1", "255.255.255.255",
      "ff02::1", "::ffff:192.168.1.1", "1:2:3:4:5:6:7:8:9", "1::2::3", std::string(46, '1'), "",
  };
  // Each entry is rejected: injected shell text, stray whitespace or quotes, lists, malformed
  // forms, leading zeros, out-of-range parts, and loopback, private, link-local, unspecified,
  // multicast and broadcast ranges, including a mapped private IPv4. With none left, the action
  // fails.
  EXPECT_EQ(r.act("blockips", 0, hostile), "no addresses");
  EXPECT_TRUE(r.scripts.empty());
  hostile.push_back("9.9.9.9");
  hostile.push_back("2606:4700::1111");
  hostile.push_back("::ffff:8.8.4.4");
  hostile.push_back("172.32.0.1");
  EXPECT_EQ(r.act("blockips", 0, hostile), std::nullopt);
  ASSERT_EQ(r.scripts.size(), 1u);
  EXPECT_EQ(r.scripts[0],
            "New-NetFirewallRule -DisplayName 'Kestrane: block flood sources 2026-01-05 07:03' -Direction Inbound "
            "-RemoteAddress @('9.9.9.9','2606:4700::1111','::ffff:8.8.4.4','172.32.0.1') -Action Block -Profile Any");
  // A flood of 600 public sources makes one rule with the first 500.
  std::vector<std::string> many;
  // The third part is i/250 and the fourth i%250+1, so i=499 ends in .1.250 and i=500 in .2.1. 500
  // quoted entries joined by commas give 499 commas.
  for (int i = 0; i < 600; ++i) many.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  r.scripts.clear();
  EXPECT_EQ(r.act("blockips", 0, many), std::nullopt);
  ASSERT_EQ(r.scripts.size(), 1u);
  EXPECT_NE(r.scripts[0].find("'198.51.1.250')"), std::string::npos);  // the 500th
  EXPECT_EQ(r.scripts[0].find("'198.51.2.1'"), std::string::npos);
  EXPECT_EQ(std::count(r.scripts[0].begin(), r.scripts[0].end(), ','), 499);
  // With only LAN sources the flood action makes no rule.
  r.store.setHalfOpen(60, {"192.168.0.7", "10.0.0.2"});
  // The flood action fails the same way when no public source remains.
  EXPECT_EQ(r.act("flood"), "no addresses");
}

TEST(NetActions, PublicAddressTable) {
  // The shared 100.64 range counts as public here, as do NAT64 and mapped public IPv4 forms.
  for (const char* a : {"8.8.8.8", "1.0.0.1", "100.64.0.1", "223.255.255.255", "2001:4860:4860::8888",
                        "2a00:1450:4001:82b::200e", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1::", "1::8",
                        "64:ff9b::808:808"})
    EXPECT_TRUE(isPublicAddress(a)) << a;
  // Rejected forms are wrong group counts, misplaced or repeated ::, leading zeros, groups over
  // four hex digits, non-hex letters, and IPv4 text anywhere but the end.
  for (const char* a : {"1.2.3", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.", "001.2.3.4", "1:2:3:4:5:6:7",
                        ":1::2", "1::2:", "1:::2", "12345::1", "g::1", "1.2.3.4::", "::1.2.3.4:1",
                        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8"})
    EXPECT_FALSE(isPublicAddress(a)) << a;
}

TEST(NetActions, HostsRepair) {
  // Two lines are commented out behind a marker. Rewritten lines end in CRLF, even the LF line and
  // the one ending in a double CR, while kept lines keep their endings. The final line stays
  // without a newline.
  const std::string text =
      "# hosts\r\n"
      "127.0.0.1 localhost\r\n"
      "\r\n"
      "6.6.6.6 paypal.com # sends \"you\" 'elsewhere'\n"
      "0.0.0.0 discord.com\r\r\n"
      "1.2.3.4 example.org";
  const std::string want =
      "# hosts\r\n127.0.0.1 localhost\r\n\r\n# [Kestrane removed] 6.6.6.6 paypal.com # sends \"you\" 'elsewhere'\r\n"
      "# [Kestrane removed] 0.0.0.0 discord.com\r\n1.2.3.4 example.org";
  // The path carries quotes; each level of quoting doubles them once more.
  Rig r(true, "data o'neil");
  test::writeText(r.hosts, text);
  EXPECT_EQ(r.act("hosts"), std::nullopt);
  EXPECT_EQ(test::readText(r.deps.dataDir / "hosts.new"), want);
  // The new file is readable and writable only by its owner.
  EXPECT_EQ(fs::status(r.deps.dataDir / "hosts.new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(r.scripts.size(), 1u);
  const std::string h = r.hosts.string(), n = (r.deps.dataDir / "hosts.new").string();
  auto dq = [](std::string s) {
    // Inserts a second apostrophe before each one and steps two places so the pair is not
    // rescanned.
    for (std::size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 2) s.insert(at, "'");
    return s;
  };
  // The current file is copied to a backup beside it before the new file is copied over it.
  EXPECT_EQ(r.scripts[0], "Copy-Item '" + dq(h) + "' '" + dq(h) + ".kestrane.bak' -Force; Copy-Item '" + dq(n) +
                              "' '" + dq(h) + "' -Force");
  EXPECT_EQ(r.refreshed, 1);

  // A declined prompt: the hosts file and the refresh are untouched.
  r.answer = "exit status 1";
  r.scripts.clear();
  // The elevated error text comes back unchanged.
  EXPECT_EQ(r.act("hosts"), "exit status 1");
  EXPECT_EQ(test::readText(r.hosts), text);
  EXPECT_EQ(r.refreshed, 1);
  // Nothing to repair: no prompt at all.
  test::writeText(r.hosts, "127.0.0.1 localhost\n1.2.3.4 example.org\n");
  r.scripts.clear();
  EXPECT_EQ(r.act("hosts"), std::nullopt);
  EXPECT_TRUE(r.scripts.empty());
  // An unreadable file answers its read error.
  fs::remove(r.hosts);
  // Removing the file makes the read fail, and that failure is the answer.
  EXPECT_NE(r.act("hosts"), std::nullopt);
}

TEST(NetActions, DeclinedPortActionsKeepTheStore) {
  Rig r;
  // 3389 starts blocked so a failed unblock can be seen to leave it marked.
  r.blocked.set(3389, true);
  const std::string consent =
      "צריך לאשר את חלון ההרשאה (UAC) של Windows כדי שהחסימה תתבצע. נסה שוב ולחץ \"כן\".";
  struct Case {
    std::string err, answered;
  };
  // Cancel wording in any case or spelling, and exit status 1223, map to the consent message,
  // while other errors pass through. The port action, the unblock action and elevErr all follow
  // the same mapping.
  for (const auto& c : std::vector<Case>{{"The operation was CANCELED by the user.", consent},
                                         {"cancelled", consent}, {"exit status 1223", consent},
                                         {"exit status 1", "exit status 1"}, {"exit status 5", "exit status 5"}}) {
    r.answer = c.err;
    EXPECT_EQ(r.act("port", 445), c.answered);
    EXPECT_EQ(r.act("unblock_port", 3389), c.answered);
    EXPECT_EQ(elevErr(c.err), c.answered);
  }
  // No failed attempt changed the store.
  EXPECT_FALSE(r.blocked.isBlocked(445));
  EXPECT_TRUE(r.blocked.isBlocked(3389));
  // Other actions answer the command's own error.
  r.answer = "canceled";
  // Other actions do not translate cancellation, and a failure skips refresh.
  EXPECT_EQ(r.act("dns_on"), "canceled");
  EXPECT_EQ(r.refreshed, 0);
}

TEST(NetActions, LinuxRunsOnlyTheHostsRepair) {
  Rig r(false);
  for (const char* act : {"port", "unblock_port", "flood", "blockips", "dns_on", "dns_off", "defender", "firewall"}) {
    // Off Windows each of these answers kNotOnThisSystem without prompting, and
    // netActionAvailable's second argument alone decides whether they exist.
    EXPECT_EQ(r.act(act, 3389, {"8.8.8.8"}), kNotOnThisSystem) << act;
    EXPECT_FALSE(netActionAvailable(act, false)) << act;
    EXPECT_TRUE(netActionAvailable(act, true)) << act;
  }
  EXPECT_TRUE(r.scripts.empty());
  EXPECT_TRUE(r.argLists.empty());
  // Unknown names still answer unknown rather than kNotOnThisSystem.
  EXPECT_EQ(r.act("nope"), "unknown");

  // The repair itself, with the copy run as the prompt would run it: the
  // previous file becomes the backup, line ends are line feeds.
  const std::string text = "127.0.0.1 localhost\r\n1.2.3.4 google.com\n";
  test::writeText(r.hosts, text);
  EXPECT_EQ(r.act("hosts"), std::nullopt);
  ASSERT_EQ(r.argLists.size(), 1u);
  // The paths reach the shell as $1 and $2 after the $0 name, so none is spliced into the script
  // text. The second cp runs only if the backup copy succeeds.
  const std::vector<std::string> want = {"/bin/sh", "-c", "cp -f -- \"$1\" \"$1.kestrane.bak\" && cp -f -- \"$2\" \"$1\"",
                                         "kestrane-hosts", r.hosts.string(), (r.deps.dataDir / "hosts.new").string()};
  EXPECT_EQ(r.argLists[0], want);
  // Off Windows the rewritten file uses LF throughout, and the original text lands in the backup.
  EXPECT_EQ(test::readText(r.hosts), "127.0.0.1 localhost\n# [Kestrane removed] 1.2.3.4 google.com\n");
  EXPECT_EQ(test::readText(r.hosts.string() + ".kestrane.bak"), text);
  EXPECT_TRUE(r.scripts.empty());
  // Declined (pkexec's own code for a dismissed prompt): nothing changes.
  const std::string now = test::readText(r.hosts);
  test::writeText(r.hosts, text);
  r.answer = "exit status 126";
  // The declined run's error comes back, and refresh stays at the one earlier success.
  EXPECT_EQ(r.act("hosts"), "exit status 126");
  EXPECT_EQ(test::readText(r.hosts), text);
  EXPECT_EQ(r.refreshed, 1);
}

}  // namespace
}  // namespace kes
