/*
 * Checks the text parsers behind the network shield against literal command output: the TCP
 * connection and firewall profile CSVs, netstat -e counters, DNS server JSON, the hosts file,
 * blocked-port rule lines and the nftables ruleset JSON. It also checks the protected-domain list,
 * the VPN adapter-name test and the flood detector's interval counting. Each test feeds fixed text
 * or counter samples and compares whole results. A change in how a parser treats headers, blanks,
 * case or malformed input therefore shows up as a mismatch in one row or field.
 */
#include "netshield/netparse.h"

#include <gtest/gtest.h>

namespace kes {

// gtest finds this overload through argument-dependent lookup in namespace kes. A failed
// comparison of TCPConn vectors then prints each row as address:port pairs, state and PID instead
// of raw bytes. The seventh field is not printed.
void PrintTo(const TCPConn& c, std::ostream* os) {
  *os << c.Local << ":" << c.LocalPort << " " << c.Remote << ":" << c.RemotePort << " " << c.State << " "
      << c.PID;
}

namespace {

// What the connection-table command prints (Windows PowerShell, UTF-8 with
// a byte-order mark).
constexpr const char* kTcpCsv =
    "\xEF\xBB\xBF\"LocalAddress\",\"LocalPort\",\"RemoteAddress\",\"RemotePort\",\"State\",\"OwningProcess\"\r\n"
    "\"::\",\"49667\",\"::\",\"0\",\"Listen\",\"1012\"\r\n"
    "\"192.168.1.20\",\"52144\",\"140.82.112.4\",\"443\",\"Established\",\"8812\"\r\n"
    "\"0.0.0.0\",\"3389\",\"0.0.0.0\",\"0\",\"Listen\",\"1204\"\r\n"
    "\"fe80::1c2d:3e4f:5a6b:7c8d%12\",\"139\",\"::\",\"0\",\"Bound\",\"4\"\r\n";

// Each data row maps by header name onto TCPConn, with ports and PID converted to integers. The
// scope suffix after % on the link-local address stays part of the address text. The last field,
// which no column fills, stays empty.
TEST(ParseTCPCSV, RowsOfTheToolsTable) {
  const auto rows = parseTCPCSV(kTcpCsv);
  const std::vector<TCPConn> want = {
      {"::", 49667, "::", 0, "Listen", 1012, ""},
      {"192.168.1.20", 52144, "140.82.112.4", 443, "Established", 8812, ""},
      {"0.0.0.0", 3389, "0.0.0.0", 0, "Listen", 1204, ""},
      {"fe80::1c2d:3e4f:5a6b:7c8d%12", 139, "::", 0, "Bound", 4, ""},
  };
  EXPECT_EQ(rows, want);
}

// Header names match in any case and with blanks trimmed, so the mixed-up header below still finds
// every column it knows.
TEST(ParseTCPCSV, HeaderFoundByNameAndShortRowsTolerated) {
  // Other capitals, blanks and order; an unknown column; a later duplicate
  // header wins; a short row; cells that are not numbers.
  const char* text =
      "  \"state\", OwningProcess ,\"Extra\",\"LOCALADDRESS\",\"localport\",\"RemoteAddress\",\"RemotePort\",\"LocalPort\"\n"
      "\"Established\",\"77\",\"x\",\"10.0.0.5\",\"1\",\" 10.0.0.9 \",\"80\",\"5000\"\n"
      "\"SynReceived\",\"abc\"\n"
      "\"Listen\",\"-\",\"\",\"0.0.0.0\",\"\",\"\",\"99999999999\",\"12x\"\n";
  // In the first row LocalPort comes from the eighth column (5000), not the fifth (1), and the
  // remote address loses its blanks. The second row fills only State, with "abc" read as 0. In the
  // third row "-", "12x" and the out-of-range 99999999999 all become 0, and empty cells become
  // empty strings.
  const std::vector<TCPConn> want = {
      {"10.0.0.5", 5000, "10.0.0.9", 80, "Established", 77, ""},
      {"", 0, "", 0, "SynReceived", 0, ""},
      {"0.0.0.0", 0, "", 0, "Listen", 0, ""},
  };
  EXPECT_EQ(parseTCPCSV(text), want);
}

// An empty vector is the only result for all four inputs, so a header with no rows looks the same
// as a parse failure.
TEST(ParseTCPCSV, NothingFromHeaderOnlyEmptyOrBrokenQuotes) {
  for (const char* text : {"", "  \r\n", "\"LocalAddress\",\"LocalPort\",\"State\"\r\n",
                           // one unterminated quote spoils every row
                           "\"LocalAddress\",\"State\"\n\"1.2.3.4\",\"Listen\"\n\"5.6.7.8,\"Listen\"\n"}) {
    // The text is streamed into the failure message so the failing input is named in the output.
    EXPECT_TRUE(parseTCPCSV(text).empty()) << text;
  }
}

// Each case maps the CSV to profile name → enabled. Any case that breaks the strict row rule must
// give an empty map.
TEST(ParseFirewallCSV, ProfilesAndTheStrictRowRule) {
  using Table = std::map<std::string, bool>;
  struct Case {
    const char* text;
    Table want;
  };
  // Only "true", in any letter case, counts as enabled; "1" and "yes" read as false. In the second
  // case the repeated Public row overwrites the earlier one, and the single Public key shows that
  // names are trimmed.
  const Case cases[] = {
      {"\xEF\xBB\xBF\"Name\",\"Enabled\"\r\n\"Domain\",\"True\"\r\n\"Private\",\"TRUE\"\r\n\"Public\",\"False\"\r\n",
       {{"Domain", true}, {"Private", true}, {"Public", false}}},
      {"\"Name\",\"Enabled\"\n\" Public \",\" true \"\n\"Domain\",\"1\"\n\"Public\",\"yes\"\n",
       {{"Domain", false}, {"Public", false}}},
      {"\"Name\",\"Enabled\"\r\n", {}},
      {"", {}},
      // A row with a field too many or too few spoils the whole table.
      {"\"Name\",\"Enabled\"\n\"Domain\",\"True\"\n\"Public\",\"True\",\"x\"\n", {}},
      {"\"Name\",\"Enabled\"\n\"Domain\"\n\"Public\",\"True\"\n", {}},
      {"\"Name\",\"Enabled\"\n\"Dom\"ain\",\"True\"\n", {}},
  };
  // An empty map stands both for a header-only table and for an unreadable one.
  for (const auto& c : cases) EXPECT_EQ(parseFirewallCSV(c.text), c.want) << c.text;
}

// Each direction's result is the sum of its unicast and non-unicast counts. The third member marks
// the reading as usable.
TEST(ParseNetstatE, UnicastPlusNonUnicastInAnyLanguage) {
  const char* english =
      "Interface Statistics\r\n\r\n"
      "                           Received            Sent\r\n\r\n"
      "Bytes                    1934598323       242435167\r\n"
      "Unicast packets             1623587          884209\r\n"
      "Non-unicast packets           16302           10087\r\n"
      "Discards                          0               0\r\n"
      "Errors                            0               0\r\n"
      "Unknown protocols                 0\r\n";
  // Worked: received is 1623587 + 16302 = 1639889 and sent is 884209 + 10087 = 894296. The Bytes,
  // Discards and Errors rows do not enter the sums.
  EXPECT_EQ(parseNetstatE(english), (PacketCounts{1623587 + 16302, 884209 + 10087, true}));
  // The labels are never read; a number-looking label does not shift rows.
  const char* other =
      "Statistiques de l'interface\n\n  Reçus  Envoyés\n"
      "Octets 10 20\nPaquets unicast 300 400\nPaquets non-unicast 5 6\nRejets 0 0\n";
  // Rows are found by their counts, not their words: 300 + 5 = 305 and 400 + 6 = 406. The header
  // lines without two counts are passed over, and "Rejets" after the third counter row is ignored.
  EXPECT_EQ(parseNetstatE(other), (PacketCounts{305, 406, true}));
  // Past 32 bits, as long-running machines report.
  EXPECT_EQ(parseNetstatE("b 1 1\nu 8589934592 4294967296\nn 1 1\n"),
            (PacketCounts{8589934593ULL, 4294967297ULL, true}));
}

TEST(ParseNetstatE, NotOkWithoutThreeCounterRows) {
  for (const char* text : {"", "Bytes 1 2\nUnicast packets 3 4\nUnknown protocols 0\n",
                           "Bytes 1 2\nUnicast 3 4\nNon-unicast 5 x6\n",
                           // a count too long for 64 bits is not a counter
                           "Bytes 1 2\nUnicast 3 4\nNon-unicast 5 99999999999999999999\n"}) {
    // A failure returns a value-initialized PacketCounts rather than partial sums. The first input
    // has no counter rows at all. The second lacks a third two-count row, because "Unknown
    // protocols" carries a single count.
    EXPECT_EQ(parseNetstatE(text), PacketCounts{}) << text;
  }
}

// The set holds exactly 36 entries. A name matches in any letter case, either exactly or as a
// subdomain.
TEST(ProtectedDomains, ThirtySixNamesAndTheirSubdomains) {
  EXPECT_EQ(protectedDomains().size(), 36u);
  for (const char* name : {"discord.com", "CDN.Discordapp.com", "login.live.com", "www.leumi.co.il",
                           "update.microsoft.com", "a.b.virustotal.com"})
    EXPECT_TRUE(isProtectedDomain(name)) << name;
  // Matching is by whole labels from the right: a name that merely ends with the same letters, a
  // protected name followed by another domain, a bare label, a parent suffix of a protected name,
  // the empty string and ".com" all fail.
  for (const char* name : {"notgoogle.com", "google.com.evil.net", "discord", "co.il", "", ".com"})
    EXPECT_FALSE(isProtectedDomain(name)) << name;
}

TEST(CheckHosts, HitsWithLinesAddressesAndBlockFlag) {
  const char* hosts =
      "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
      "\r\n"
      "127.0.0.1       localhost\r\n"
      "0.0.0.0 discord.com\r\n"
      "185.10.20.30\tPayPal.COM.  www.paypal.com example.org\r\n"
      "# 6.6.6.6 google.com\r\n"
      "10.0.0.1 # github.com\r\n"
      "192.168.0.1\r\n"
      "::1 localhost youtube.com\r\n"
      "127.8.8.8 apple.com\r\n"
      "1.2.3.4 mygoogle.com\r\n";
  const std::vector<HostsHit> want = {
      {4, "0.0.0.0", "discord.com", true},
      {5, "185.10.20.30", "paypal.com", false},
      {5, "185.10.20.30", "www.paypal.com", false},
      {9, "::1", "youtube.com", true},
      {10, "127.8.8.8", "apple.com", true},
  };
  EXPECT_EQ(checkHosts(hosts), want);
  // The JSON keys are line, ip, domain and block, in that order, because the whole dump is
  // compared as text.
  EXPECT_EQ(toJson(want[1]).dump(), R"({"line":5,"ip":"185.10.20.30","domain":"paypal.com","block":false})");
}

// Known vendor adapter names match in any case. A "wg" name matches only when digits follow
// directly, so "wgx" and "awg0" fail. VPN must stand as its own word, so "My VPN" and "tun-vpn"
// match while "MyVPN" and "vpnclient" do not.
TEST(IsVPNName, VendorsExclusionsAndWordBoundaries) {
  for (const char* name : {"Cloudflare WARP", "wg0", "WireGuard Tunnel", "NordLynx", "Mullvad",
                           "TAP-Windows Adapter V9", "Private Internet Access", "PIA", "My VPN",
                           "ProtonVPN", "tun-vpn"})
    EXPECT_TRUE(isVPNName(name)) << name;
  // Hyper-V virtual switches and a Bluetooth adapter are excluded even when their names contain a
  // vendor word or VPN. "PIA" matches only as a whole word, so "pianoforte" fails.
  for (const char* name : {"vEthernet (WARP switch)", "Hyper-V Virtual Ethernet (wireguard)",
                           "Ethernet", "Wi-Fi", "vpnclient", "MyVPN", "wgx", "awg0", "Bluetooth VPN",
                           "Teredo Tunneling Pseudo-Interface", "pianoforte", ""})
    EXPECT_FALSE(isVPNName(name)) << name;
}

// Each case maps the PowerShell JSON text to the list of interfaces that have DNS servers.
TEST(ParseDNSJSON, ListsBareObjectsAndOddMembers) {
  struct Case {
    const char* text;
    std::vector<DNSInfo> want;
  };
  const Case cases[] = {
      {R"([{"InterfaceAlias":"Wi-Fi","ServerAddresses":["192.168.1.1","8.8.8.8"]},)"
       R"({"InterfaceAlias":"Loopback Pseudo-Interface 1","ServerAddresses":["127.0.0.1"]},)"
       R"({"InterfaceAlias":"Ethernet 2","ServerAddresses":[]}])",
       {{"Wi-Fi", {"192.168.1.1", "8.8.8.8"}}}},
      // One interface is printed as a bare object; one server as a string.
      {" {\"interfacealias\":\"Ethernet\",\"serveraddresses\":\"1.1.1.2\"}\r\n", {{"Ethernet", {"1.1.1.2"}}}},
      // Members of the wrong type are skipped, the rest kept.
      {R"([{"InterfaceAlias":7,"ServerAddresses":["9.9.9.9",1,true]},{"InterfaceAlias":"x","ServerAddresses":5},3])",
       {{"", {"9.9.9.9", "1", "true"}}}},
      {"not json", {}},
      {"[{\"InterfaceAlias\":\"a\"", {}},
      {"", {}},
  };
  // Invalid, truncated and empty text all give an empty list rather than an error.
  for (const auto& c : cases) EXPECT_EQ(parseDNSJSON(c.text), c.want) << c.text;
  // The JSON keys are iface and servers.
  EXPECT_EQ(toJson(DNSInfo{"Wi-Fi", {"1.1.1.2"}}).dump(), R"({"iface":"Wi-Fi","servers":["1.1.1.2"]})");
}

// The port is the last blank-separated token after trailing blanks are trimmed, and a tab counts
// as a blank.
TEST(ParseBlockedPorts, NumberAfterTheLastBlank) {
  const char* text =
      "Kestrane: block inbound 445\r\n"
      "Kestrane: block inbound 3389  \r\n"
      "Kestrane: block inbound old\r\n"
      "Kestrane: block inbound 70000\r\n"
      "\r\n"
      "Kestrane: block inbound\t5900\n";
  // "old" is not a number and 70000 is outside the port range, so both are dropped. The blank line
  // adds nothing.
  EXPECT_EQ(parseBlockedPorts(text), (std::set<int>{445, 3389, 5900}));
  EXPECT_TRUE(parseBlockedPorts("").empty());
}

// feed takes cumulative received and sent totals with a time in seconds. It returns true once
// three flood-like intervals have come in a row.
TEST(FloodDetector, ReportsAtTheThirdFloodLikeInterval) {
  FloodDetector d;
  // 10,000 in and 500 out per second, sampled every 3 s.
  EXPECT_FALSE(d.feed(1000, 100, 100.0));
  EXPECT_FALSE(d.feed(31000, 1600, 103.0));
  // (31000 − 1000) / 3 s = 10000 in per second, and (1600 − 100) / 3 = 500 out per second.
  EXPECT_DOUBLE_EQ(d.recvRate, 10000);
  EXPECT_DOUBLE_EQ(d.sentRate, 500);
  EXPECT_FALSE(d.feed(61000, 3100, 106.0));
  // 106 → 109 is the third flood-like interval in a row, so streak reaches 3 and feed reports.
  EXPECT_TRUE(d.feed(91000, 4600, 109.0));
  EXPECT_TRUE(d.feed(121000, 6100, 112.0));
  // One calm interval starts the count again.
  EXPECT_FALSE(d.feed(121300, 6200, 115.0));
  EXPECT_EQ(d.streak, 0);
}

// A flood-like interval needs more than 8000 received per second and sent below a tenth of
// received. A zero or negative time step, or falling counters, re-primes the baseline.
TEST(FloodDetector, ThresholdsAndRepriming) {
  FloodDetector d;
  d.feed(0, 0, 10.0);
  // Exactly 8000/s is not above the line; outbound at a tenth is not below it.
  EXPECT_FALSE(d.feed(8000, 0, 11.0));
  EXPECT_EQ(d.streak, 0);
  // 10000 in with 1000 out is exactly a tenth, which is not below it, so the interval is not
  // flood-like.
  EXPECT_FALSE(d.feed(18000, 1000, 12.0));
  EXPECT_EQ(d.streak, 0);
  // 28001 − 18000 = 10001 per second with 999 out, below 1000.1, so this is the first flood-like
  // interval.
  EXPECT_FALSE(d.feed(28001, 1999, 13.0));
  EXPECT_EQ(d.streak, 1);
  EXPECT_FALSE(d.feed(38002, 2998, 14.0));
  EXPECT_EQ(d.streak, 2);
  // A repeated time, then counters gone backwards: re-primed, streak kept.
  EXPECT_FALSE(d.feed(90000, 3000, 14.0));
  // 5 is below the baseline of 90000, so the detector re-primes again, this time on 5/5.
  EXPECT_FALSE(d.feed(5, 5, 15.0));
  EXPECT_EQ(d.streak, 2);
  EXPECT_DOUBLE_EQ(d.recvRate, 10001);  // the last accepted interval's rate stays
  // The next flood-like interval after re-priming is the third in a row.
  EXPECT_TRUE(d.feed(20005, 5, 16.0));
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// What "nft -j list ruleset" prints, cut to the members that matter.
std::string nftDoc(const std::string& items) {
  // The metainfo object always comes first, so an empty items string yields a ruleset with no
  // tables or chains.
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})" +
         (items.empty() ? std::string() : ", " + items) + "]}";
}
// Builds a base chain object with a fixed handle, type and priority. The hook and policy are the
// parts the parser judges.
std::string chain(const char* family, const char* table, const char* name, const char* hook, const char* policy) {
  return std::string(R"({"chain": {"family": ")") + family + R"(", "table": ")" + table + R"(", "name": ")" + name +
         R"(", "handle": 1, "type": "filter", "hook": ")" + hook + R"(", "prio": 0, "policy": ")" + policy + "\"}}";
}
// Builds one rule that matches TCP destination port 22 and then applies the given verdict
// expression.
std::string rule(const char* family, const char* table, const char* chainName, const char* verdict) {
  return std::string(R"({"rule": {"family": ")") + family + R"(", "table": ")" + table + R"(", "chain": ")" +
         chainName + R"(", "handle": 4, "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 22}}, )" +
         verdict + "]}}";
}

// Keys are "family table". A table is true when one of its input-hook chains has a drop policy or
// holds a drop or reject rule. When no table has an input chain, the only entry is "nftables" →
// false.
TEST(ParseNftRuleset, InputHookChainsThatDropOrRejectAreEnabledProfiles) {
  using Table = std::map<std::string, bool>;
  // Rule order does not matter: in the fifth case the reject rule comes before its chain and still
  // marks the table. In the sixth, the same-named chains in ip and ip6 are kept apart by family.
  const std::pair<std::string, std::optional<Table>> cases[] = {
      // Read, but nothing filters incoming traffic: a known "off".
      {nftDoc(""), Table{{"nftables", false}}},
      {nftDoc(R"({"table": {"family": "ip", "name": "nat", "handle": 2}}, )" +
              chain("ip", "nat", "pre", "prerouting", "accept")),
       Table{{"nftables", false}}},
      {nftDoc(chain("inet", "filter", "input", "input", "drop")), Table{{"inet filter", true}}},
      {nftDoc(chain("inet", "filter", "input", "input", "accept")), Table{{"inet filter", false}}},
      // A rule listed before its chain, with either verdict.
      {nftDoc(rule("inet", "fw", "in", R"({"reject": {"type": "icmpx", "expr": "port-unreachable"}})") + ", " +
              chain("inet", "fw", "in", "input", "accept")),
       Table{{"inet fw", true}}},
      {nftDoc(chain("ip", "filter", "INPUT", "input", "accept") + ", " +
              rule("ip", "filter", "INPUT", R"({"drop": null})") + ", " +
              chain("ip6", "filter", "INPUT", "input", "accept") + ", " +
              rule("ip6", "filter", "INPUT", R"({"accept": null})")),
       Table{{"ip filter", true}, {"ip6 filter", false}}},
      // A drop in another chain, or on the forward hook, filters nothing coming in.
      {nftDoc(chain("inet", "t", "input", "input", "accept") + ", " + chain("inet", "t", "fwd", "forward", "drop") +
              ", " + rule("inet", "t", "fwd", R"({"drop": null})")),
       Table{{"inet t", false}}},
      // Two input chains of one table: one that drops is enough.
      {nftDoc(chain("inet", "t", "a", "input", "accept") + ", " + chain("inet", "t", "b", "input", "drop")),
       Table{{"inet t", true}}},
      // Not the document: unknown.
      {"", std::nullopt},
      {"Error: Operation not permitted", std::nullopt},
      {R"({"nftables": {}})", std::nullopt},
      {R"([{"nftables": []}])", std::nullopt},
      {R"({"nftables": [1, "x", {"chain": 5}, {"rule": {"expr": 3}}]})", Table{{"nftables", false}}},
  };
  // A result of nullopt means the text is not an object holding an nftables array. Junk entries
  // inside a valid array are skipped, so the last case still reads as "nftables" → false.
  for (const auto& [text, want] : cases) EXPECT_EQ(parseNftRuleset(text), want) << text;
}

}  // namespace
}  // namespace kes
