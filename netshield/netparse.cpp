/*
 * Turns the text that system tools print into the network shield's records. The CSV tables of
 * connections and firewall profiles go through the csv reader, and connections are found through a
 * map from header name to column. The netstat statistics table is read by position. The hosts
 * file, the DNS JSON and the nftables JSON are scanned only for the fields the status needs. Local
 * helpers strip a byte-order mark, split lines on '\n' and split words on blanks. FloodDetector is
 * the only piece with state: each feed compares a sample with the previous one and counts a streak
 * of flood-like intervals.
 */
#include "netshield/netparse.h"

#include <charconv>
#include <tuple>
#include <re2/re2.h>

#include "core/text.h"
#include "core/csv.h"

namespace kes {

namespace {

// The tools write UTF-8 with a byte-order mark when PowerShell is told to.
std::string_view withoutBomTrimmed(std::string_view text) {
  // The mark is removed only when it is the very first thing in the text, before the surrounding
  // blanks are trimmed.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return trimSpace(text);
}

// Anything short of a whole number counts as missing. "80x" stops at 'x' and gives 0, and so do an
// empty text, a lone sign or a value beyond int's range.
int decimalOrZero(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Splits on '\n' only, so a '\r' stays at the end of each line for the caller to trim. A text
// ending in '\n' yields a final empty line, and an empty text yields one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return lines;
    start = nl + 1;
  }
}

// Matches the C locale's whitespace set without depending on the locale or on whether char is
// signed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of blanks separate fields, so "a  \tb" gives {"a","b"} and leading or trailing blanks make
// no empty fields. The views point into `s`, so `s` must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Json toJson(const HostsHit& h) {
  return Json{{"line", h.Line}, {"ip", h.IP}, {"domain", h.Domain}, {"block", h.Block}};
}

Json toJson(const DNSInfo& d) { return Json{{"iface", d.Iface}, {"servers", d.Servers}}; }

std::vector<TCPConn> parseTCPCSV(std::string_view text) {
  // AnyLength lets rows shorter than the header through, and the cell lambda gives empty cells for
  // their missing columns. A header alone or no records yields no connections.
  auto records = csv::read(withoutBomTrimmed(text), csv::Rows::AnyLength);
  if (!records || records->size() < 2) return {};
  std::map<std::string, std::size_t> column;
  const auto& header = records->front();
  // Header names are trimmed and lower-cased, so "LocalAddress" and " localaddress" find the same
  // column. A repeated header keeps its last index.
  for (std::size_t i = 0; i < header.size(); ++i) column[lowerAscii(trimSpace(header[i]))] = i;
  std::vector<TCPConn> out;
  out.reserve(records->size() - 1);
  for (std::size_t r = 1; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    auto cell = [&](const char* name) -> std::string_view {
      const auto it = column.find(name);
      if (it == column.end() || it->second >= rec.size()) return {};
      return trimSpace(rec[it->second]);
    };
    TCPConn c;
    c.Local = std::string(cell("localaddress"));
    c.LocalPort = decimalOrZero(cell("localport"));
    c.Remote = std::string(cell("remoteaddress"));
    c.RemotePort = decimalOrZero(cell("remoteport"));
    c.State = std::string(cell("state"));
    c.PID = decimalOrZero(cell("owningprocess"));
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, bool> parseFirewallCSV(std::string_view text) {
  auto records = csv::read(withoutBomTrimmed(text), csv::Rows::SameLength);
  if (!records || records->size() < 2) return {};
  std::map<std::string, bool> out;
  for (std::size_t r = 1; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    if (rec.size() < 2) continue;
    // Only the text "true" in any capitals means enabled; "1" or "yes" read as off. A profile
    // named twice keeps the value of its last row.
    out[std::string(trimSpace(rec[0]))] = lowerAscii(trimSpace(rec[1])) == "true";
  }
  return out;
}

PacketCounts parseNetstatE(std::string_view text) {
  // Each kept line ends in two runs of digits with blanks between them;
  // the row labels are never looked at.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    std::size_t end = line.size();
    std::size_t b = end;
    while (b > 0 && isDigit(line[b - 1])) --b;
    if (b == end) continue;
    std::size_t gap = b;
    while (gap > 0 && isBlank(line[gap - 1])) --gap;
    // Digits glued to a label, as in "abc123", leave no blank before them, so the line is skipped.
    if (gap == b) continue;
    std::size_t a = gap;
    while (a > 0 && isDigit(line[a - 1])) --a;
    if (a == gap) continue;
    std::uint64_t first = 0, second = 0;
    auto r1 = std::from_chars(line.data() + a, line.data() + gap, first);
    auto r2 = std::from_chars(line.data() + b, line.data() + end, second);
    // A count too long for 64 bits is no counter of this table.
    if (r1.ec != std::errc() || r2.ec != std::errc()) continue;
    rows.emplace_back(first, second);
  }
  // Fewer than three numeric rows leaves OK false and both counts zero. With rows (5000,4000),
  // (1200,800) and (30,10), row 0 is skipped and the result is Recv 1230, Sent 810.
  if (rows.size() < 3) return {};
  // Unsigned arithmetic: counters that wrap add up the way the system's do.
  return {rows[1].first + rows[2].first, rows[1].second + rows[2].second, true};
}

const std::vector<std::string_view>& protectedDomains() {
  // A function-local static is built once, even with concurrent first calls. Its views point at
  // string literals, so they stay valid.
  static const std::vector<std::string_view> list = {
      // Discord: main, former app domain, invite links
      "discord.com", "discordapp.com", "discord.gg",
      "google.com", "youtube.com",
      // Microsoft: main, update, Defender cloud protection, SmartScreen;
      // Windows Update; Live and Outlook
      "microsoft.com", "update.microsoft.com", "wdcp.microsoft.com", "smartscreen.microsoft.com",
      "windowsupdate.com", "live.com", "outlook.com",
      "steamcommunity.com", "steampowered.com",
      "paypal.com", "facebook.com", "instagram.com", "whatsapp.com", "github.com",
      "apple.com", "icloud.com",
      // Israeli banks and card issuers
      "bankhapoalim.co.il", "leumi.co.il", "discountbank.co.il", "mizrahi-tefahot.co.il",
      "isracard.co.il", "max.co.il", "cal-online.co.il",
      // Security services
      "virustotal.com", "malwarebytes.com", "kaspersky.com", "eset.com", "avast.com",
      "bitdefender.com", "mcafee.com", "norton.com",
  };
  return list;
}

// The name is lower-cased once and then compared with each domain. "Mail.Example.COM" would match
// example.com through the dot check, while "example.com.other" would not, because only the end of
// the name is compared.
bool isProtectedDomain(std::string_view name) {
  const std::string n = lowerAscii(name);
  const std::string_view v = n;
  for (std::string_view d : protectedDomains()) {
    if (v == d) return true;
    // Only a whole label boundary counts: "notgoogle.com" is not google.com.
    if (v.size() > d.size() && v.ends_with(d) && v[v.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

std::vector<HostsHit> checkHosts(std::string_view text) {
  std::vector<HostsHit> hits;
  int number = 0;
  for (std::string_view line : splitLines(text)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto f = fields(line);
    if (f.size() < 2) continue;
    const std::string_view ip = f[0];
    const bool block = ip == "0.0.0.0" || ip == "::1" || ip.starts_with("127.");
    for (std::size_t i = 1; i < f.size(); ++i) {
      std::string_view name = f[i];
      // One trailing dot is removed, so a fully qualified "name.com." is matched like "name.com".
      // Each name on a line that is protected becomes its own hit with that line's number.
      if (name.ends_with('.')) name.remove_suffix(1);
      std::string domain = lowerAscii(name);
      if (domain == "localhost" || !isProtectedDomain(domain)) continue;
      hits.push_back({number, std::string(ip), std::move(domain), block});
    }
  }
  return hits;
}

bool isVPNName(std::string_view name) {
  // Both patterns are compiled once and match in any capitals. The \b boundaries keep "wg"
  // followed by a digit, "pia" and "vpn" from matching inside longer words.
  static const RE2 vpn(
      "(?i)warp|cloudflare|wireguard|\\bwg\\d|nordlynx|nordvpn|proton|mullvad|openvpn|tap-windows|"
      "wintun|expressvpn|surfshark|windscribe|private internet|\\bpia\\b|cyberghost|ipvanish|"
      "hotspot shield|tunnelbear|\\bvpn\\b");
  static const RE2 excluded("(?i)teredo|isatap|6to4|loopback|hyper-v|vethernet|virtualbox|vmware|bluetooth");
  // A name that also hits the exclusion list is not a VPN, even when it matched the first pattern.
  return RE2::PartialMatch(name, vpn) && !RE2::PartialMatch(name, excluded);
}

std::vector<DNSInfo> parseDNSJSON(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return {};
  // Wrapping a single object in brackets lets the same loop read the single-interface form and the
  // list form.
  const std::string wrapped = t.starts_with('[') ? std::string(t) : "[" + std::string(t) + "]";
  const auto doc = parseJson(wrapped);
  if (!doc || !doc->is_array()) return {};
  std::vector<DNSInfo> out;
  for (const Json& el : *doc) {
    DNSInfo info;
    readKey(el, "InterfaceAlias", info.Iface);
    if (const Json* s = findKey(el, "ServerAddresses")) {
      if (s->is_string()) {
        info.Servers.push_back(s->get<std::string>());
      } else if (s->is_array()) {
        // A server entry that is not a string is kept as its JSON text rather than dropped.
        for (const Json& v : *s) info.Servers.push_back(v.is_string() ? v.get<std::string>() : dumpJson(v));
      }
    }
    // Loopback is found as a substring of the lower-cased alias, so any alias containing it is
    // skipped.
    if (info.Servers.empty() || lowerAscii(info.Iface).find("loopback") != std::string::npos) continue;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::map<std::string, bool>> parseNftRuleset(std::string_view text) {
  const auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto items = doc->find("nftables");
  if (items == doc->end() || !items->is_array()) return std::nullopt;
  auto text_of = [](const Json& obj, const char* key) -> std::string {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  using ChainKey = std::tuple<std::string, std::string, std::string>;  // family, table, chain
  std::map<ChainKey, bool> inputChains;  // to "drops"
  // Chains first: a rule may be listed before its chain.
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto chain = item.find("chain");
    if (chain == item.end() || !chain->is_object() || text_of(*chain, "hook") != "input") continue;
    const std::string policy = text_of(*chain, "policy");
    // operator[] creates the entry as false. OR-ing means a chain listed twice stays dropping if
    // either listing had a drop policy.
    bool& drops = inputChains[{text_of(*chain, "family"), text_of(*chain, "table"), text_of(*chain, "name")}];
    drops = drops || policy == "drop";
  }
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    // Rules of chains not on the input hook find no entry and are ignored.
    const auto chain = inputChains.find({text_of(*rule, "family"), text_of(*rule, "table"), text_of(*rule, "chain")});
    if (chain == inputChains.end()) continue;
    const auto expr = rule->find("expr");
    if (expr == rule->end() || !expr->is_array()) continue;
    for (const auto& e : *expr)
      if (e.is_object() && (e.contains("drop") || e.contains("reject"))) chain->second = true;
  }
  std::map<std::string, bool> profiles;
  for (const auto& [key, drops] : inputChains) {
    // Chains fold into their table. "inet filter" is on when any of its input chains drops, even
    // if another of its chains accepts by policy.
    bool& on = profiles[std::get<0>(key) + " " + std::get<1>(key)];
    on = on || drops;
  }
  if (profiles.empty()) profiles["nftables"] = false;
  return profiles;
}

std::set<int> parseBlockedPorts(std::string_view text) {
  std::set<int> ports;
  for (std::string_view line : splitLines(text)) {
    line = trimSpace(line);
    const auto blank = line.find_last_of(" \t");
    // In "... block inbound 445" the last field is "445". A line with no blank is read whole.
    const std::string_view last = trimSpace(blank == std::string_view::npos ? line : line.substr(blank + 1));
    int port = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), port);
    if (last.empty() || ec != std::errc() || end != last.data() + last.size()) continue;
    // 0, negative numbers and anything above 65535 are dropped, and the set absorbs duplicates.
    if (port >= 1 && port <= 65535) ports.insert(port);
  }
  return ports;
}

bool FloodDetector::feed(std::uint64_t recv, std::uint64_t sent, double now) {
  // The first sample, a clock that did not advance, or a total that went down only rebases the
  // detector and reports no flood. The streak is left as it was in these cases.
  if (!primed || !(now > lastTime) || recv < lastRecv || sent < lastSent) {
    lastRecv = recv;
    lastSent = sent;
    lastTime = now;
    primed = true;
    return false;
  }
  // span is positive here, so both rates are finite.
  const double span = now - lastTime;
  recvRate = static_cast<double>(recv - lastRecv) / span;
  sentRate = static_cast<double>(sent - lastSent) / span;
  lastRecv = recv;
  lastSent = sent;
  lastTime = now;
  // An interval is flood-like when more than 8000 packets/s arrive and fewer than a tenth as many
  // leave. 10000 in with 900 out qualifies; 10000 in with 1000 out does not and resets the streak.
  if (recvRate > 8000 && sentRate < recvRate / 10)
    ++streak;
  else
    streak = 0;
  return streak >= 3;
}

}  // namespace kes
