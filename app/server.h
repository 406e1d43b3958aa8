// The local API's HTTP server. The HTTP library parses requests and writes
// answers; this class owns the connections: it bounds how many are open at
// once (closing the oldest idle ones to make room), and gives the wait for a
// request, its headers, its body and the answer deadlines of a few seconds,
// so no local process can use up the descriptors and threads that the page
// and the workers need. Every request line reaches the routing hooks: a
// method the library's parser does not know is handed to it as TRACE and
// given back its own name before routing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "platform/platform.h"

namespace kes {

struct ServerLimits {
  // Open connections at most, each with a thread of its own (a thread
  // whose connection ended may wait a while to serve the next one).
  std::size_t maxConnections = 256;
  // From the first byte of a request to the end of its headers.
  std::chrono::milliseconds headerTimeout{5000};
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds bodyTimeout{5000};
  // For the whole answer to be taken by the peer.
  std::chrono::milliseconds writeTimeout{10000};
  // For the next request on a connection (the first one included).
  std::chrono::milliseconds keepAliveTimeout{5000};
  std::size_t keepAliveMaxCount = 1000;
};

// The connection cap for this process: a quarter of its descriptor budget,
// between 16 and 256, so files, pipes and watches keep the rest.
std::size_t defaultMaxConnections();

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(ServerLimits limits);
  ~BoundedServer() override;

  // Listens on 127.0.0.1 with a port the system chooses; returns the port.
  // listen_after_bind() then serves.
  std::expected<int, Error> bindLoopback();

  // The open connections by what they are doing: waiting for a request,
  // receiving one, or running its handler and answering.
  struct Census {
    std::size_t idle = 0, reading = 0, busy = 0;
    std::size_t total() const { return idle + reading + busy; }
  };
  Census census() const;
  // The most connections that were open at once.
  std::size_t peakConnections() const;
  // Threads whose connection has ended, waiting for the next one.
  std::size_t parkedThreads() const;
  // How many such threads wait at most, and for how long.
  static constexpr std::size_t kParkedAtMost = 4;
  static constexpr std::chrono::seconds kParkFor{30};

  // Called from a handler or a routing hook: the connection of the request
  // being handled on this thread ends once its answer is written (after a
  // refusal an unread body may follow). Nothing outside a request.
  static void endAfterAnswer();

 private:
  enum class State { Idle, Reading, Busy };
  struct Conn {
    platform::Socket sock;
    State state = State::Idle;
    std::chrono::steady_clock::time_point since;
    bool closing = false;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  // Called by the library's accept loop (on its thread) for every accepted
  // socket: makes room, then hands the connection to a thread of its own.
  bool process_and_close_socket(socket_t sock) override;
  // A connection's thread: serves `first`, then parks and serves the
  // connections handed to it until none comes in time.
  void run(ConnPtr first);
  void serve(const ConnPtr& c);
  void setState(const ConnPtr& c, State s);
  // Under mu_: the connection to close to make room, or none.
  ConnPtr victim() const;
  void finish(const ConnPtr& c);
  static void refuseBusy(platform::Socket sock);

  ServerLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::list<ConnPtr> conns_;
  std::size_t peak_ = 0;
  // Connections handed to parked threads and not yet taken.
  std::deque<ConnPtr> handoff_;
  std::condition_variable work_;
  std::size_t parked_ = 0;
  std::size_t threads_ = 0;  // connection threads alive, parked ones included
  bool stopping_ = false;
};

}  // namespace kes
