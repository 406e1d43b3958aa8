/*
 * Keeps the network shield's live status and runs its background passes. NetStore holds one
 * NetStatus under a mutex. refreshNet builds a whole new record from the injected sources and
 * installs it, while the flood and SYN passes write only their own fields in between. install
 * therefore carries the flood fields over. BlockedPorts is a mutex-guarded set of ports that the
 * refresh consults when it analyses connections. networkWorkers packages the three passes as
 * periodic workers, and killPidGuarded stops a process only after refusing low IDs, the program
 * itself and a fixed list of system names.
 */
#include "netshield/netshield.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/text.h"

namespace kes {

namespace fs = std::filesystem;

// ---- the stores ------------------------------------------------------------

NetStatus NetStore::snapshot() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so callers read a consistent record without holding the
  // lock.
  return rec_;
}

NetStatus NetStore::install(NetStatus fresh) {
  std::lock_guard lk(mu_);
  // The flood fields belong to the flood loop, which writes them between
  // refreshes; a refresh knows nothing of them.
  fresh.Flood = rec_.Flood;
  fresh.FloodSince = rec_.FloodSince;
  fresh.RecvPPS = rec_.RecvPPS;
  fresh.SentPPS = rec_.SentPPS;
  rec_ = std::move(fresh);
  // The returned copy is taken under the same lock as the install, so it is exactly the record
  // that was stored.
  return rec_;
}

bool NetStore::floodSample(double recvRate, double sentRate, bool flooding, bool calm, TimePoint now) {
  std::lock_guard lk(mu_);
  rec_.RecvPPS = recvRate;
  rec_.SentPPS = sentRate;
  const bool was = rec_.Flood;
  // Flood turns on at the first flooding sample and records when it began. It turns off only on a
  // sample that is not flooding, reported calm and more than kFloodHold after it began. The return
  // is true only on the off-to-on change, so each flood raises one alert.
  if (flooding && !was) {
    rec_.Flood = true;
    rec_.FloodSince = now;
  } else if (!flooding && calm && was && now - rec_.FloodSince > kFloodHold) {
    rec_.Flood = false;
  }
  return flooding && !was;
}

void NetStore::setHalfOpen(int count, std::vector<std::string> sources) {
  std::lock_guard lk(mu_);
  rec_.SynRecv = count;
  rec_.SynSources = std::move(sources);
}

bool BlockedPorts::isBlocked(int port) const {
  std::lock_guard lk(mu_);
  return ports_.contains(port);
}

void BlockedPorts::set(int port, bool blocked) {
  std::lock_guard lk(mu_);
  if (blocked)
    ports_.insert(port);
  else
    ports_.erase(port);
}

// Swaps in the whole set at once; loadBlockedPorts uses this to mirror the firewall's rules.
void BlockedPorts::replace(std::set<int> ports) {
  std::lock_guard lk(mu_);
  ports_ = std::move(ports);
}

// ---- readings --------------------------------------------------------------

fs::path hostsPath() {
  // When SystemRoot is set, its System32\drivers\etc\hosts is used. When it is unset, non-Windows
  // builds use /etc/hosts and Windows builds assume C:\Windows.
  std::string root = platform::env("SystemRoot");
  if (root.empty()) {
    if constexpr (!platform::kWindows) return "/etc/hosts";
    root = "C:\\Windows";
  }
  return platform::fsPath(root) / "System32" / "drivers" / "etc" / "hosts";
}

std::optional<std::string> readHosts() {
  // Block lists of a few hundred thousand names run to a few megabytes;
  // past this a file is read no further.
  constexpr std::uint64_t kLimit = 64ull << 20;
  auto in = platform::InputFile::open(hostsPath());
  // A file that cannot be opened or read gives nothing, and refreshNet then leaves the hosts hits
  // empty.
  if (!in) return std::nullopt;
  auto text = in->readAll(kLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

VPNState vpnStatus() {
  auto list = platform::netInterfaces();
  if (!list) return {};
  return vpnStatusOf(*list);
}

std::unordered_map<int, std::string> procNames() {
  std::unordered_map<int, std::string> names;
  // emplace keeps the first name when a PID is listed twice.
  for (auto& p : platform::listProcs()) names.emplace(p.PID, std::move(p.Name));
  return names;
}

NetSources systemSources() {
  NetSources s;
  s.hostsText = readHosts;
  s.interfaces = platform::netInterfaces;
  s.firewall = netsrc::firewall;
  s.defender = netsrc::defender;
  s.connections = [] { return netsrc::connections(false); };
  s.procNames = procNames;
  s.dns = netsrc::dnsServers;
  return s;
}

NetSources toolSources() {
  // The hosts, interface and process-name readers are reused; the firewall, Defender, connection
  // and DNS readers are replaced with the tool-based ones.
  NetSources s = systemSources();
  s.firewall = netsrc::toolFirewall;
  s.defender = netsrc::toolDefender;
  s.connections = [] { return netsrc::toolConnections(false); };
  s.dns = netsrc::toolDns;
  return s;
}

NetStatus refreshNet(NetStore& store, const BlockedPorts& blocked, const NetSources& src, TimePoint now) {
  NetStatus rec;
  rec.Updated = now;
  rec.Windows = true;
  // Each source is optional. An unset function, or one that returns nothing, leaves its part of
  // the record at the default, so a partial reading still installs a record.
  if (src.hostsText)
    if (auto text = src.hostsText()) rec.Hosts = checkHosts(*text);
  if (src.interfaces)
    if (auto list = src.interfaces()) {
      VPNState v = vpnStatusOf(*list);
      rec.VPN = v.VPN;
      rec.VPNNames = std::move(v.Names);
    }
  if (src.firewall)
    if (auto fw = src.firewall()) rec.Firewall = std::move(*fw);
  // At least one profile is needed, and every profile must be enabled. {Domain:true, Public:false}
  // gives false, and an unread firewall (an empty map) also gives false.
  rec.FirewallOK = !rec.Firewall.empty() &&
                   std::all_of(rec.Firewall.begin(), rec.Firewall.end(), [](const auto& p) { return p.second; });
  if (src.defender)
    if (auto d = src.defender()) {
      rec.DefService = d->Service;
      rec.DefRealTime = d->RealTime;
      rec.DefSigAge = d->SigAge;
      // Marks that the Defender fields came from a reading rather than defaults.
      rec.DefKnown = true;
    }
  if (src.connections)
    if (auto rows = src.connections()) {
      const auto names = src.procNames ? src.procNames() : std::unordered_map<int, std::string>{};
      // Each port lookup takes BlockedPorts' own lock, which is separate from the store's.
      analyzeConns(rec, *rows, names, [&blocked](int port) { return blocked.isBlocked(port); });
    }
  if (src.dns)
    if (auto dns = src.dns()) rec.DNS = std::move(*dns);
  rec.SafeDNS = isSafeDNS(rec.DNS);
  return store.install(std::move(rec));
}

// ---- the loops -------------------------------------------------------------

namespace {

std::string printf1(const char* format, double v) {
  char buf[256];
  // snprintf truncates to 255 bytes plus the terminator rather than writing past buf.
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string printf2(const char* format, int a, int b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// Milliseconds since the epoch divided by 1000: 1500 ms gives 1.5, the resolution FloodDetector's
// lastTime expects.
double unixSeconds(TimePoint t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000.0;
}

}  // namespace

void netRefreshPass(const NetParts& parts, TimePoint now) {
  (void)refreshNet(*parts.store, *parts.blocked, parts.sources, now);
  const NetStatus snap = parts.store->snapshot();
  // The refresh always runs. Alerts need a settings callback that enables NetGuard and an event
  // sink.
  if (!parts.settings || !parts.settings().NetGuard || !parts.events) return;
  for (const auto& h : snap.Hosts) {
    if (h.Block) continue;
    Event e;
    e.Kind = "network";
    e.Sev = "critical";
    // Ref carries the domain, so each redirected name has a reference of its own.
    e.Ref = "hosts|" + h.Domain;
    e.He = "קובץ hosts מפנה את " + h.Domain + " לשרת אחר (" + h.IP + ") — נוזקות עושות את זה כדי לגנוב סיסמאות";
    e.En = "The hosts file redirects " + h.Domain + " to another server (" + h.IP +
           ") — malware does this to steal passwords";
    parts.events->alert(std::move(e));
  }
}

void FloodWatch::pass(const NetParts& parts, TimePoint now) {
  if (!parts.settings || !parts.settings().NetGuard || !parts.packets) return;
  auto counts = parts.packets();
  // A failed or unreadable sample is not fed, so the detector compares only real readings.
  if (!counts || !counts->OK) return;
  const bool flooding = det_.feed(counts->Recv, counts->Sent, unixSeconds(now));
  // streak == 0 is the calm flag: the latest interval reset the streak. Once more than kFloodHold
  // has passed, Flood clears on the first such sample.
  const bool began = parts.store->floodSample(det_.recvRate, det_.sentRate, flooding, det_.streak == 0, now);
  if (!began || !parts.events) return;
  Event e;
  e.Kind = "flood";
  e.Sev = "high";
  e.He = printf1("חשד להתקפת הצפה (DDoS): %.0f חבילות נכנסות בשנייה בלי תעבורה יוצאת מתאימה", det_.recvRate);
  e.En = printf1("Possible flood (DDoS) attack: %.0f inbound packets/s with no matching outbound traffic",
                 det_.recvRate);
  parts.events->alert(std::move(e));
}

void synPass(const NetParts& parts) {
  if (!parts.settings || !parts.settings().NetGuard || !parts.halfOpen) return;
  auto rows = parts.halfOpen();
  if (!rows) return;
  std::set<std::string> distinct;
  // Rows are counted individually, but addresses only once each. The set also hands setHalfOpen
  // the sources in sorted order.
  for (const auto& r : *rows) distinct.insert(r.Remote);
  const int n = static_cast<int>(rows->size());
  const int sources = static_cast<int>(distinct.size());
  parts.store->setHalfOpen(n, {distinct.begin(), distinct.end()});
  // The count and sources are stored on every pass. The alert needs at least kSynAlertAt half-open
  // rows, whatever the number of addresses.
  if (n < kSynAlertAt || !parts.events) return;
  Event e;
  e.Kind = "flood";
  e.Sev = "high";
  e.Ref = "syn";
  e.He = printf2("התקפת SYN על המחשב: %d ניסיונות חיבור פתוחים מ-%d כתובות. אפשר לחסום אותן במגן הרשת", n,
                 sources);
  e.En = printf2("SYN flood on this PC: %d half-open connections from %d addresses. You can block them in Network Shield",
                 n, sources);
  parts.events->alert(std::move(e));
}

std::vector<Worker> networkWorkers(const NetParts& parts) {
  using std::chrono::milliseconds;
  std::vector<Worker> list;
  // Every pass writes to the store and the refresh reads the blocked set, so without either no
  // worker is made.
  if (!parts.store || !parts.blocked) return list;
  // The FloodWatch is shared by pointer, so its detector keeps its state across ticks while each
  // lambda holds its own copy of `parts`.
  auto flood = std::make_shared<FloodWatch>();
  list.push_back({"flood loop", milliseconds(FloodWatch::kTick), false,
                  [parts, flood](TimePoint now) { flood->pass(parts, now); }, nullptr});
  list.push_back({"SYN loop", milliseconds(kSynTick), false, [parts](TimePoint) { synPass(parts); }, nullptr});
  list.push_back({"network refresh loop", milliseconds(kNetRefreshTick), true,
                  [parts](TimePoint now) { netRefreshPass(parts, now); }, nullptr});
  return list;
}

void loadBlockedPorts(BlockedPorts& blocked, const std::function<std::expected<std::set<int>, Error>()>& rules) {
  auto ports = rules();
  // A failed read leaves the current set as it was rather than clearing it.
  if (!ports) return;
  blocked.replace(std::move(*ports));
}

// ---- the guarded stop ------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 15> kProtectedNames = {
    "system",       "idle",         "registry",     "memory compression", "smss.exe",
    "csrss.exe",    "wininit.exe",  "winlogon.exe", "services.exe",       "lsass.exe",
    "svchost.exe",  "fontdrvhost.exe", "dwm.exe",   "ctfmon.exe",         "zovuzedozedivar.exe"};

}  // namespace

bool isProtectedProcName(std::string_view name) {
  // Directories on either separator are stripped, so "C:\Windows\System32\lsass.exe" and
  // "LSASS.EXE" both match. The comparison is exact, so a name is not protected by a prefix.
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::string lower = lowerAscii(name);
  return std::find(kProtectedNames.begin(), kProtectedNames.end(), lower) != kProtectedNames.end();
}

std::expected<void, Error> killPidGuarded(int pid, const KillDeps& deps) {
  // IDs below 5 and the program's own ID are refused before any listing.
  if (pid < 5 || pid == deps.selfPid) return std::unexpected(std::string(kProtectedProcess));
  std::optional<platform::Proc> found;
  // A process missing from the list skips the name check.
  for (auto& p : deps.listProcs())
    if (p.PID == pid) {
      found = std::move(p);
      break;
    }
  if (found && isProtectedProcName(found->Name)) return std::unexpected(std::string(kProtectedSystemProcess));
  if (found && !found->Path.empty()) {
    // The name was judged on the listed process; the stop reaches only a
    // process that still runs its image, not a newcomer under the same ID.
    auto done = deps.killImage(pid, found->Path);
    if (done) return {};
    // The ID outlived its process ("ended") or now names another program.
    const std::string& why = done.error().text;
    // Both of these outcomes mean the listed process is gone, so they are reported as one message.
    // Other errors pass through unchanged.
    if (why == "another image" || why == "ended") return std::unexpected(std::string("the process is no longer running"));
    return std::unexpected(done.error().text);
  }
  // Without a listing entry or an image path, the stop goes by ID alone through killProc.
  return deps.killProc(pid);
}

}  // namespace kes
