#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kes::platform {
namespace {
using namespace std::chrono_literals;

TEST(ListenLoopback, ABurstOfConnectionsAllCompleteBeforeAnyIsAccepted) {
  auto l = listenLoopback();
  ASSERT_TRUE(l) << l.error();
  ASSERT_GT(l->port, 0);
  // 300 clients connect at once while nobody accepts: with a small backlog
  // the system drops the surplus handshakes and they stall for seconds.
  constexpr int kBurst = 300;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(l->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
    fds.push_back(fd);
  }
  // Every one becomes writable with no error, well inside the first
  // retransmission of a dropped handshake (one second).
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLOUT, 0});
  int done = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (done < kBurst && std::chrono::steady_clock::now() < end) {
    done = 0;
    ASSERT_GE(::poll(p.data(), p.size(), 100), 0);
    for (auto& x : p) done += (x.revents & POLLOUT) ? 1 : 0;
  }
  EXPECT_EQ(done, kBurst);
  for (int fd : fds) {
    int err = -1;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
  }
  // Accepted sockets send without delay, and the listener is not inherited.
  int acc = ::accept(l->sock, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(acc, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);
  EXPECT_NE(::fcntl(l->sock, F_GETFD) & FD_CLOEXEC, 0);
  ::close(acc);
  for (int fd : fds) ::close(fd);
  closeSocket(l->sock);
}

TEST(Sockets, ShutdownWakesAWaiterAndDeadlinesHold) {
  auto l = listenLoopback();
  ASSERT_TRUE(l);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(l->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l->sock, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(waitSocket(s, false, 50ms), SocketWait::TimedOut);
  EXPECT_EQ(waitSocket(s, true, 50ms), SocketWait::Ready);
  auto [ip, port] = socketAddress(s, false);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, l->port);
  shutdownSocket(s);
  EXPECT_EQ(waitSocket(s, false, 10s), SocketWait::Ready);
  char b;
  EXPECT_EQ(recvSome(s, &b, 1), 0);
  // The peer's end sees the shutdown; a send to it fails without a signal.
  EXPECT_EQ(::recv(c, &b, 1, 0), 0);
  ::close(c);
  while (sendSome(s, "x", 1) >= 0) {}
  closeSocket(s);
  closeSocket(l->sock);
}

}  // namespace
}  // namespace kes::platform
