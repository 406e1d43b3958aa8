// The network shield's running parts: the store of the network record, the
// blocked-port store, the refresh that rebuilds the record from this
// system's readings, the refresh, flood and SYN loops (each a single pass
// with the time given, so tests drive them), and the guarded process stop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/worker.h"
#include "netshield/netparse.h"
#include "netshield/netstatus.h"
#include "netshield/sources.h"
#include "platform/platform.h"

namespace kes {

// The one network record, under its own lock. Readers get copies; writers
// replace whole values, never a list in place, and no command runs while
// the lock is held.
class NetStore {
 public:
  NetStatus snapshot() const;
  // Stores a refresh's record, carrying over the flood loop's four fields
  // from the stored one; returns a copy of what was stored.
  NetStatus install(NetStatus fresh);
  // The flood loop's sample: the rates, and the flood flag with its
  // hysteresis (set when the detector reports a flood; cleared only at a
  // calm interval more than 30 s after it was set). True when this sample
  // began a flood.
  bool floodSample(double recvRate, double sentRate, bool flooding, bool calm, TimePoint now);
  // The SYN loop's count and sources.
  void setHalfOpen(int count, std::vector<std::string> sources);

  static constexpr auto kFloodHold = std::chrono::seconds(30);

 private:
  mutable std::mutex mu_;
  NetStatus rec_;
};

// The risky ports that carry the program's own inbound block rule, under
// their own lock.
class BlockedPorts {
 public:
  bool isBlocked(int port) const;
  void set(int port, bool blocked);
  void replace(std::set<int> ports);

 private:
  mutable std::mutex mu_;
  std::set<int> ports_;
};

// Where one refresh reads from. systemSources() is this system's (the
// Windows tools on Windows, the kernel and nftables on Linux);
// toolSources() asks the Windows tools on any system (tests run it against
// stand-ins on PATH).
struct NetSources {
  std::function<std::optional<std::string>()> hostsText;
  std::function<std::expected<std::vector<platform::NetInterface>, Error>()> interfaces;
  std::function<std::expected<std::map<std::string, bool>, Error>()> firewall;
  std::function<std::expected<netsrc::DefenderState, Error>()> defender;
  std::function<std::expected<std::vector<TCPConn>, Error>()> connections;
  std::function<std::unordered_map<int, std::string>()> procNames;
  std::function<std::expected<std::vector<DNSInfo>, Error>()> dns;
};
NetSources systemSources();
NetSources toolSources();

// The hosts file: %SystemRoot%\System32\drivers\etc\hosts (C:\Windows when
// the variable is empty). On Linux an unset SystemRoot means /etc/hosts; a
// set one is used as on Windows, which is how tests point it elsewhere.
std::filesystem::path hostsPath();
// The hosts file's text; nothing when it cannot be read.
std::optional<std::string> readHosts();

// The VPN adapters among this machine's interfaces; none when the list
// cannot be had.
VPNState vpnStatus();

// Process id to executable name, from the process list.
std::unordered_map<int, std::string> procNames();

// Rebuilds the record from `src` (each reading that fails leaves its
// fields at their start values), stores it and returns a copy.
NetStatus refreshNet(NetStore& store, const BlockedPorts& blocked, const NetSources& src,
                     TimePoint now = Clock::now());

// What the loops share: the stores, the settings, the event log.
struct NetParts {
  NetStore* store = nullptr;
  BlockedPorts* blocked = nullptr;
  std::function<Settings()> settings;
  EventLog* events = nullptr;
  NetSources sources = systemSources();
  std::function<std::expected<PacketCounts, Error>()> packets = netsrc::packets;
  std::function<std::expected<std::vector<TCPConn>, Error>()> halfOpen = [] {
    return netsrc::connections(true);
  };
};

// One pass of the refresh loop: a refresh, then, while the network shield
// is on, the critical alert for every hosts entry that redirects a
// protected name.
void netRefreshPass(const NetParts& parts, TimePoint now);

// The flood loop's state: the detector, which only the loop touches.
class FloodWatch {
 public:
  static constexpr auto kTick = std::chrono::seconds(3);
  // One pass at `now`: with the shield on, one packet sample fed to the
  // detector, the rates and the flood flag stored, and the alert raised
  // when a flood has just begun. With the shield off, nothing is read.
  void pass(const NetParts& parts, TimePoint now);
  const FloodDetector& detector() const { return det_; }

 private:
  FloodDetector det_;
};

// The SYN loop's pass: with the shield on, the half-open inbound
// connections are counted into the record and 40 or more raise the alert.
inline constexpr auto kSynTick = std::chrono::seconds(15);
inline constexpr int kSynAlertAt = 40;
void synPass(const NetParts& parts);

// The refresh loop's period.
inline constexpr auto kNetRefreshTick = std::chrono::seconds(60);

// The flood loop, the SYN loop and the refresh loop, in start order.
std::vector<Worker> networkWorkers(const NetParts& parts);

// Fills the blocked-port store from the firewall's block rules; on failure
// the store stays as it is.
void loadBlockedPorts(BlockedPorts& blocked,
                      const std::function<std::expected<std::set<int>, Error>()>& rules =
                          netsrc::blockedPorts);

// What the guarded stop works with (tests put fakes in).
struct KillDeps {
  std::function<std::vector<platform::Proc>()> listProcs = platform::listProcs;
  std::function<std::expected<void, Error>(int)> killProc = [](int pid) -> std::expected<void, Error> {
    if (auto r = platform::killProc(pid); !r) return std::unexpected(r.error().text());
    return {};
  };
  std::function<std::expected<void, platform::KillRefusal>(int, std::string_view)> killImage =
      platform::killRunningImage;
  int selfPid = platform::currentPid();
};
inline constexpr const char* kProtectedProcess = "protected process";
inline constexpr const char* kProtectedSystemProcess = "protected system process";
// Whether an executable name (any directory part, any capitals) is one the
// guarded stop refuses.
bool isProtectedProcName(std::string_view name);
// Stops a process unless it is one of the system's own or the program
// itself. A listed process is stopped through a handle that still names the
// image that was judged, so an ID reused in between is never hit.
std::expected<void, Error> killPidGuarded(int pid, const KillDeps& deps = {});

}  // namespace kes
