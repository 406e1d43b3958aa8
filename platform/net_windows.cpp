// The network interfaces as Windows lists its adapters. The connection
// table, packet counters and DNS servers come from the system's tools on
// Windows, so the kernel readers answer that they do not apply.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/common_windows.h"
#include "platform/platform.h"

namespace kes::platform {

namespace {
const std::string kNotHere = "not on this system";
}

std::expected<std::vector<TcpSocket>, Error> kernelTcpSockets(bool) {
  return std::unexpected(kNotHere);
}

std::expected<PacketTotals, Error> kernelPacketTotals() { return std::unexpected(kNotHere); }

std::expected<ResolverServers, Error> resolverServers(const std::filesystem::path&,
                                                            const std::filesystem::path&) {
  return std::unexpected(kNotHere);
}

std::expected<std::vector<NetInterface>, Error> netInterfaces() {
  // The list's size is not known in advance and may grow between calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return std::unexpected("GetAdaptersAddresses: error " + std::to_string(rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    ni.Name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string();
    ni.Up = a->OperStatus == IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      char text[INET6_ADDRSTRLEN] = {};
      DWORD len = sizeof text;
      const auto* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, len)) ni.Addrs.emplace_back(text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, len)) ni.Addrs.emplace_back(text);
      }
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace kes::platform
