// Windows sockets of the local server: the loopback listener and waits
// with WSAPoll. Sockets are handles, not entries in a small table, so no
// descriptor budget applies.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/platform.h"

namespace kes::platform {

namespace {

// WSAGetLastError is per thread and changes with the next Winsock call, so the text is built
// before closesocket at the failure below.
std::string wsaText(const char* what) {
  return std::string(what) + ": error " + std::to_string(WSAGetLastError());
}

}  // namespace

std::expected<Listener, Error> listenLoopback() {
  // Counted by the system; the HTTP library starts it as well.
  WSADATA wsa;
  // Asks for Winsock version 2.2; every successful WSAStartup is counted by the system.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::unexpected(std::string("listen tcp 127.0.0.1:0: no sockets"));
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, as SOCK_CLOEXEC does on
  // POSIX.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsaText("listen tcp 127.0.0.1:0"));
  // Nobody else may bind the same port while we listen.
  BOOL excl = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
  // Accepted sockets inherit it (see the POSIX side).
  BOOL nodelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An int, because Winsock's getsockname takes an int pointer for the length.
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is taken before closesocket, which could replace the error code.
    std::string err = wsaText("listen tcp 127.0.0.1:0");
    closesocket(s);
    return std::unexpected(err);
  }
  return Listener{static_cast<Socket>(s), ntohs(a.sin_port)};
}

// No EINTR retry and no deadline loop as on POSIX: WSAPoll waits once for the whole timeout, and
// every negative result is Failed.
SocketWait waitSocket(Socket s, bool forWrite, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int r = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (r > 0) return (p.revents & POLLNVAL) ? SocketWait::Failed : SocketWait::Ready;
  return r == 0 ? SocketWait::TimedOut : SocketWait::Failed;
}

long recvSome(Socket s, char* buf, std::size_t len) {
  // recv takes an int length, so a longer buffer is capped at INT_MAX; the caller gets a short
  // read, as with any partial recv.
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  return recv(static_cast<SOCKET>(s), buf, n, 0);
}

long sendSome(Socket s, const char* buf, std::size_t len) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  // No MSG_NOSIGNAL here: Windows has no SIGPIPE, and a send to a closed peer just returns an
  // error.
  return send(static_cast<SOCKET>(s), buf, n, 0);
}

void shutdownSocket(Socket s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }

void shutdownSend(Socket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

// closesocket rather than close, because Winsock sockets are not C runtime descriptors.
void closeSocket(Socket s) { closesocket(static_cast<SOCKET>(s)); }

std::pair<std::string, int> socketAddress(Socket s, bool peer) {
  sockaddr_storage a{};
  int len = sizeof a;
  int r = peer ? getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &len)
               : getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &len);
  // Only IPv4 gives text; a failure or any other family gives an empty text and port 0.
  if (r != 0 || a.ss_family != AF_INET) return {std::string(), 0};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return {std::string(text), ntohs(in->sin_port)};
}

// Always nullopt: no descriptor limit is read on Windows.
std::optional<std::size_t> descriptorLimit() { return std::nullopt; }

}  // namespace kes::platform
