// Readers of the Linux kernel's network texts. Pure, so they are built and
// tested on every system; only net_posix.cpp reads the files.
#include <bit>
#include <charconv>
#include <cstdio>

#include "platform/platform.h"

namespace kes::platform {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    f(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

template <typename T>
bool hexValue(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel prints an address as 32-bit words in the machine's own byte
// order, each as eight hex digits; this gives the address's bytes.
bool addressBytes(std::string_view hex, std::uint8_t* out, std::size_t len) {
  if (hex.size() != len * 2) return false;
  for (std::size_t w = 0; w < len / 4; ++w) {
    std::uint32_t v = 0;
    if (!hexValue(hex.substr(w * 8, 8), v)) return false;
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    for (std::size_t b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return true;
}

std::string ipv4Text(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// The state names of the Windows connection table, so one analysis reads
// the rows of both systems.
const char* stateName(unsigned code) {
  switch (code) {
    case 0x01: return "Established";
    case 0x02: return "SynSent";
    case 0x03: return "SynReceived";
    case 0x04: return "FinWait1";
    case 0x05: return "FinWait2";
    case 0x06: return "TimeWait";
    case 0x07: return "Closed";
    case 0x08: return "CloseWait";
    case 0x09: return "LastAck";
    case 0x0A: return "Listen";
    case 0x0B: return "Closing";
    case 0x0C: return "SynReceived";  // a request socket not yet accepted
    default: return "Unknown";
  }
}

bool endpoint(std::string_view word, bool v6, std::string& addr, int& port) {
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint8_t b[16];
  const std::size_t len = v6 ? 16 : 4;
  if (!addressBytes(word.substr(0, colon), b, len)) return false;
  unsigned p = 0;
  if (!hexValue(word.substr(colon + 1), p) || p > 65535) return false;
  addr = v6 ? ipv6Text(std::span<const std::uint8_t, 16>(b, 16)) : ipv4Text(b);
  port = static_cast<int>(p);
  return true;
}

}  // namespace

std::string ipv6Text(std::span<const std::uint8_t, 16> b) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // An IPv4 address mapped into IPv6 keeps its dotted form.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
    return "::ffff:" + ipv4Text(b.data() + 12);
  // The longest run of two or more zero groups (the first of equal runs)
  // is written as "::".
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::vector<TcpSocket> parseKernelTcp(std::string_view text, bool v6) {
  std::vector<TcpSocket> out;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {  // the column titles
      header = false;
      return;
    }
    const auto w = words(line);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (w.size() < 10 || !w[0].ends_with(':')) return;
    TcpSocket s;
    unsigned st = 0;
    if (!endpoint(w[1], v6, s.Local, s.LocalPort) || !endpoint(w[2], v6, s.Remote, s.RemotePort) ||
        !hexValue(w[3], st) || st > 0xff)
      return;
    s.State = stateName(st);
    const auto [end, ec] = std::from_chars(w[9].data(), w[9].data() + w[9].size(), s.Inode);
    if (ec != std::errc() || end != w[9].data() + w[9].size()) return;
    out.push_back(std::move(s));
  });
  return out;
}

std::optional<PacketTotals> parseKernelNetDev(std::string_view text) {
  PacketTotals t;
  bool any = false;
  forEachLine(text, [&](std::string_view line) {
    // "  eth0: rx_bytes rx_packets ... (8 receive columns) tx_bytes tx_packets ..."
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = words(line.substr(0, colon));
    if (name.size() != 1) return;
    const auto w = words(line.substr(colon + 1));
    if (w.size() < 16) return;
    std::uint64_t rx = 0, tx = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), v);
      if (ec != std::errc() || end != w[i].data() + w[i].size()) return;
      if (i == 1) rx = v;
      if (i == 9) tx = v;
    }
    any = true;
    // Traffic of the machine with itself is no traffic from the network.
    if (name[0] == "lo") return;
    t.Recv += rx;
    t.Sent += tx;
  });
  if (!any) return std::nullopt;
  return t;
}

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&](std::string_view line) {
    if (const auto c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    const auto w = words(line);
    if (w.size() >= 2 && w[0] == "nameserver") out.emplace_back(w[1]);
  });
  return out;
}

}  // namespace kes::platform
