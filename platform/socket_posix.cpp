// POSIX sockets of the local server: the loopback listener, waits with
// poll, and the descriptor budget.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kes::platform {

// Port 0 lets the system choose a free port, and getsockname reads the chosen one back into `a`,
// which is why `len` is kept. SOCK_CLOEXEC keeps the descriptor out of programs started through
// exec.
std::expected<Listener, Error> listenLoopback() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Accepted sockets inherit it: an answer's headers and body go out as two
  // writes, and without it the body waits for the peer's delayed
  // acknowledgement (about 40 ms) on every keep-alive request.
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is saved before close, which may change it and make the message name the wrong cause.
    int e = errno;
    ::close(s);
    return std::unexpected("listen tcp 127.0.0.1:0: " + std::string(std::strerror(e)));
  }
  return Listener{s, ntohs(a.sin_port)};
}

// The deadline is fixed once, so a poll interrupted by a signal retries with only the time left.
// For example, a 1000 ms wait interrupted after 300 ms polls again for about 700 ms.
SocketWait waitSocket(Socket s, bool forWrite, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // poll treats a negative timeout as waiting forever, so a passed deadline becomes a check that
    // returns at once.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // POLLNVAL means the descriptor is not open. POLLERR and POLLHUP come back as Ready.
    if (r > 0) return (p.revents & POLLNVAL) ? SocketWait::Failed : SocketWait::Ready;
    if (r == 0) return SocketWait::TimedOut;
    if (errno != EINTR) return SocketWait::Failed;
  }
}

// The answer is the bytes read, 0 when the peer closed its side, or -1 with errno set. Only EINTR
// is retried.
long recvSome(Socket s, char* buf, std::size_t len) {
  for (;;) {
    ssize_t r = ::recv(s, buf, len, 0);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long sendSome(Socket s, const char* buf, std::size_t len) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer return -1 with EPIPE instead of raising SIGPIPE,
    // which ends the process by default.
    ssize_t r = ::send(s, buf, len, MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }

void shutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }

void closeSocket(Socket s) { ::close(s); }

std::pair<std::string, int> socketAddress(Socket s, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0 || a.ss_family != AF_INET) return {std::string(), 0};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return {std::string(text), ntohs(in->sin_port)};
}

// The soft limit of RLIMIT_NOFILE is the one that opening or accepting a descriptor is held to.
std::optional<std::size_t> descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace kes::platform
