// A test server on a loopback port, served from a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace kes::test {

// Binds `server` to a free loopback port and serves it on `thread`; answers
// the port once the server takes requests (0 when none could be bound).
inline int serveOnLoopback(httplib::Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Stops what serveOnLoopback started.
inline void stopServing(httplib::Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace kes::test
