// The kernel's network texts, and the live tables read through the layer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes::platform {

// Gives gtest a readable form of TcpSocket, so a failed EXPECT_EQ on vectors of rows prints every
// field.
void PrintTo(const TcpSocket& s, std::ostream* os) {
  *os << s.Local << ":" << s.LocalPort << " " << s.Remote << ":" << s.RemotePort << " " << s.State
      << " inode " << s.Inode << " pid " << s.PID;
}

namespace {

// The last three rows of the IPv4 text are damaged: one has too few fields, one has a non-hex
// digit G in its address, and one has a five-digit port that cannot fit 16 bits. The parser must
// skip them and still keep the good rows around them.
TEST(KernelTcp, RowsOfBothTables) {
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0D3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 1401A8C0:CBB0 0470528C:01BB 01 00000000:00000000 02:000A7D1B 00000000  1000        0 98765 2 "
      "0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:0CEA 0900000A:D431 03 00000000:00000000 01:00000064 00000000     0        0 0 2 "
      "0000000000000000\n"
      "   3: 0100007F:0CEA 0900000A:D432 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
      // damaged lines: a short one, a bad address, a bad port
      "   4: 0100007F:0CEA 0900000A:D432 06\n"
      "   5: 0100007G:0CEA 0900000A:D432 01 00000000:00000000 00:00000000 00000000 0 0 5 1\n"
      "   6: 0100007F:10000 0900000A:D432 01 00000000:00000000 00:00000000 00000000 0 0 5 1\n";
  const std::vector<TcpSocket> want4 = {
      {"0.0.0.0", 3389, "0.0.0.0", 0, "Listen", 23456, 0},
      {"192.168.1.20", 52144, "140.82.112.4", 443, "Established", 98765, 0},
      {"127.0.0.1", 3306, "10.0.0.9", 54321, "SynReceived", 0, 0},
      {"127.0.0.1", 3306, "10.0.0.9", 54322, "TimeWait", 0, 0},
  };
  EXPECT_EQ(parseKernelTcp(tcp, false), want4);

  // The fifth row carries only an eight-digit address, so it must be dropped when the text is
  // parsed as the IPv6 table.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0D3D 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 34567 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 34568 1\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000200007F:A000 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 34569 1\n"
      "   3: 000080FE00000000FF005450563412FE:0016 000080FE00000000FF005450573412FE:C350 01 00000000:00000000 "
      "00:00000000 00000000     0        0 34570 1\n"
      // an IPv4-length address in the IPv6 table
      "   4: 0100007F:0016 0100007F:C350 01 00000000:00000000 00:00000000 00000000 0 0 1 1\n";
  // Addresses come out in the short form checked in Ipv6ShortForm, with mapped IPv4 addresses
  // keeping their dotted tail.
  const std::vector<TcpSocket> want6 = {
      {"::", 3389, "::", 0, "Listen", 34567, 0},
      {"::1", 631, "::", 0, "Listen", 34568, 0},
      {"::ffff:127.0.0.1", 8080, "::ffff:127.0.0.2", 40960, "Established", 34569, 0},
      {"fe80::5054:ff:fe12:3456", 22, "fe80::5054:ff:fe12:3457", 50000, "Established", 34570, 0},
  };
  EXPECT_EQ(parseKernelTcp(tcp6, true), want6);
  // Empty input gives no rows rather than failing.
  EXPECT_TRUE(parseKernelTcp("", false).empty());
}

// Each input goes through inet_pton to 16 bytes and back. The expected form collapses only the
// longest run of zero groups, takes the first run when two runs tie, leaves a lone zero group as
// 0, lower-cases hex, and keeps the dotted tail after ::ffff:.
TEST(KernelTcp, Ipv6ShortForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},                // the first of equal runs
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
  };
  for (const auto& [in, want] : cases) {
    std::uint8_t b[16];
    ASSERT_EQ(::inet_pton(AF_INET6, in, b), 1) << in;
    EXPECT_EQ(ipv6Text(std::span<const std::uint8_t, 16>(b, 16)), want) << in;
  }
}

// As the totals show, only the packet counts of non-loopback interfaces are summed. Received is
// eth0's 1639889 plus wlan0's 7, and sent is 894296 plus 3. The wlan0 line has no space after its
// colon and still parses, while the short bad0 line is skipped.
TEST(KernelNetDev, PacketsOfEveryInterfaceButLoopback) {
  const char* dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo: 9876543   54321    0    0    0     0          0         0  9876543   54321    0    0    0     0       "
      "0          0\n"
      "  eth0: 1934598323 1639889    0   12    0     0          0      4210 242435167  894296    0    0    0     0    "
      "   0          0\n"
      "wlan0:100 7 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n";
  ASSERT_EQ(parseKernelNetDev(dev), (PacketTotals{1639889 + 7, 894296 + 3}));
  // Only loopback: the machine has no outside traffic, which is a reading.
  EXPECT_EQ(parseKernelNetDev(" lo: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n"), (PacketTotals{0, 0}));
  // A table with headers and no interface lines gives nullopt, which is distinct from the zero
  // totals of a loopback-only table.
  EXPECT_EQ(parseKernelNetDev("Inter-| Receive\n face |bytes\n"), std::nullopt);
}

TEST(ResolverServers, TheFileOrPastTheLocalStub) {
  test::TempDir dir;
  const auto conf = dir.path() / "resolv.conf";
  const auto upstream = dir.path() / "upstream.conf";
  auto write = [](const std::filesystem::path& p, const char* text) { ASSERT_TRUE(writeFileAtomic(p, text)); };

  write(conf, "# Generated\nsearch lan\nnameserver 192.168.1.1\nnameserver 8.8.8.8 ; second\n#nameserver 6.6.6.6\n");
  auto r = resolverServers(conf, upstream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, utf8(conf));
  EXPECT_EQ(r->Servers, (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));

  write(conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  write(upstream, "nameserver 1.1.1.2\nnameserver 1.0.0.2\n");
  r = resolverServers(conf, upstream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Source, utf8(upstream));
  EXPECT_EQ(r->Servers, (std::vector<std::string>{"1.1.1.2", "1.0.0.2"}));

  // The stub beside another server is not "only the stub".
  write(conf, "nameserver 127.0.0.53\nnameserver 9.9.9.9\n");
  r = resolverServers(conf, upstream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Servers, (std::vector<std::string>{"127.0.0.53", "9.9.9.9"}));

  // A missing conf fails even though the upstream file still exists.
  std::filesystem::remove(conf);
  EXPECT_FALSE(resolverServers(conf, upstream));
}

// A loopback listener and a connection to it, seen in the kernel's table
// with this process as their owner.
TEST(KernelTcp, LiveSocketsWithTheirOwner) {
  // The address is bound with port 0, so the kernel picks a free port, which getsockname then
  // reads back into a.
  const int lis = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lis, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lis, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  const int cli = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cli, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // With owners requested, both the listener and the client end must carry currentPid(). In the
  // has helper below, -1 means any port.
  auto rows = kernelTcpSockets(true);
  ASSERT_TRUE(rows) << rows.error();
  auto has = [&](const char* state, int localPort, int remotePort) {
    return std::any_of(rows->begin(), rows->end(), [&](const TcpSocket& s) {
      return s.State == state && s.Local == "127.0.0.1" && (localPort < 0 || s.LocalPort == localPort) &&
             (remotePort < 0 || s.RemotePort == remotePort) && s.PID == currentPid();
    });
  };
  EXPECT_TRUE(has("Listen", port, 0));
  // The streamed lambda runs only when the expectation fails. It lists every row on this port so
  // the failure shows what the table held.
  EXPECT_TRUE(has("Established", -1, port)) << [&] {
    std::string seen;
    for (const auto& r : *rows)
      if (r.LocalPort == port || r.RemotePort == port)
        seen += r.Local + ":" + std::to_string(r.LocalPort) + ">" + r.Remote + ":" + std::to_string(r.RemotePort) +
                " " + r.State + " pid " + std::to_string(r.PID) + "\n";
    return seen;
  }();  // the client's end
  // Without owners the rows come, with no process.
  auto bare = kernelTcpSockets(false);
  ASSERT_TRUE(bare);
  // Without owner lookup PID stays 0, yet the inode is still read, so the Listen row must show a
  // non-zero inode.
  EXPECT_TRUE(std::any_of(bare->begin(), bare->end(), [&](const TcpSocket& s) {
    return s.State == "Listen" && s.LocalPort == port && s.PID == 0 && s.Inode != 0;
  }));
  ::close(cli);
  ::close(lis);
}

// This relies on the host having an interface named lo that is up and holds 127.0.0.1.
// kernelPacketTotals only has to succeed, because even a loopback-only machine gives a reading.
TEST(NetInterfaces, LoopbackIsListedUpWithItsAddress) {
  auto list = netInterfaces();
  ASSERT_TRUE(list) << list.error();
  const auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Up);
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), "127.0.0.1"), lo->Addrs.end());
  EXPECT_TRUE(kernelPacketTotals());
}

}  // namespace
}  // namespace kes::platform
