// The network as the Linux kernel shows it: the TCP tables and packet
// counters under /proc/net, the resolver's configuration, getifaddrs.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/common_posix.h"
#include "platform/platform.h"

namespace kes::platform {

namespace {

// Socket inode to the first process seen holding it. A socket shared by
// several processes (a listener inherited across fork) is shown with one.
std::unordered_map<std::uint64_t, int> socketOwners() {
  std::unordered_map<std::uint64_t, int> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  char link[64];
  while (dirent* d = ::readdir(proc)) {
    const int pid = posix::procEntryPid(d->d_name);
    if (pid == 0) continue;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process, or gone
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      const std::string path = fdDir + "/" + f->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with(']')) continue;
      std::uint64_t inode = 0;
      for (char c : target.substr(8, target.size() - 9)) {
        if (c < '0' || c > '9') {
          inode = 0;
          break;
        }
        inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (inode != 0) owners.emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

std::expected<std::vector<TcpSocket>, Error> kernelTcpSockets(bool owners) {
  auto v4 = readFile("/proc/net/tcp");
  auto v6 = readFile("/proc/net/tcp6");
  // A kernel without IPv6 has no tcp6 table; without the IPv4 one there is
  // nothing to show.
  if (!v4) return std::unexpected(std::string("read /proc/net/tcp: ") + std::strerror(errno));
  auto rows = parseKernelTcp(*v4, false);
  if (v6) {
    auto more = parseKernelTcp(*v6, true);
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (owners) {
    const auto table = socketOwners();
    for (auto& r : rows) {
      if (r.Inode == 0) continue;
      if (const auto it = table.find(r.Inode); it != table.end()) r.PID = it->second;
    }
  }
  return rows;
}

std::expected<PacketTotals, Error> kernelPacketTotals() {
  const auto text = readFile("/proc/net/dev");
  if (!text) return std::unexpected(std::string("read /proc/net/dev: ") + std::strerror(errno));
  const auto totals = parseKernelNetDev(*text);
  if (!totals) return std::unexpected(std::string("/proc/net/dev: no interfaces"));
  return *totals;
}

std::expected<ResolverServers, Error> resolverServers(const std::filesystem::path& resolvConf,
                                                            const std::filesystem::path& stubUpstream) {
  const auto text = readFile(resolvConf);
  if (!text) return std::unexpected("read " + utf8(resolvConf) + ": cannot be read");
  ResolverServers r{utf8(resolvConf), parseResolvConf(*text)};
  bool stubOnly = !r.Servers.empty();
  for (const auto& s : r.Servers) stubOnly = stubOnly && s == "127.0.0.53";
  if (!stubOnly) return r;
  // The local stub forwards to the servers it keeps in its own file; those
  // are the ones that answer.
  const auto upstream = readFile(stubUpstream);
  if (!upstream) return r;
  return ResolverServers{utf8(stubUpstream), parseResolvConf(*upstream)};
}

std::expected<std::vector<NetInterface>, Error> netInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, false, {}});
      it = out.end() - 1;
    }
    // Up as Windows means it: administratively up with a carrier.
    if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING)) it->Up = true;
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) it->Addrs.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) it->Addrs.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kes::platform
