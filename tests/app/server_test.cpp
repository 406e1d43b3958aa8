#include "app/server.h"

#include "app/api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <thread>

namespace kes {
namespace {
using namespace std::chrono_literals;

// A raw client connection, so a test can send half a request.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until the server closes the connection or `limit` passes; true
  // when it closed. What came before the end is kept in `got`.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads one whole answer of a request sent with "Connection: keep-alive".
  std::string answer() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n\r\n") == std::string::npos || !bodyDone()) {
      if (std::chrono::steady_clock::now() > end) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = std::move(got);
    got.clear();
    return out;
  }
  std::string got;

 private:
  bool bodyDone() const {
    auto h = got.find("\r\n\r\n");
    auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos || cl > h) return true;
    return got.size() - (h + 4) >= std::stoul(got.substr(cl + 16));
  }
  int fd_ = -1;
  bool ok_ = false;
};

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

// A bounded server on a system-chosen port with a route that answers at
// once and one that holds its connection until released.
class Bounded : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    server = std::make_unique<BoundedServer>(limits);
    server->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server->Get("/block", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return release; });
      res.set_content("done", "text/plain");
    });
    auto p = server->bindLoopback();
    ASSERT_TRUE(p) << p.error();
    port = *p;
    serving = std::thread([this] { server->listen_after_bind(); });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  // Waits until the server's connections are as `want` says.
  void waitCensus(std::size_t idle, std::size_t reading, std::size_t busy) {
    BoundedServer::Census n;
    for (int i = 0; i < 1000; ++i) {
      n = server->census();
      if (n.idle == idle && n.reading == reading && n.busy == busy) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "census idle " << n.idle << " reading " << n.reading << " busy " << n.busy;
  }

  std::unique_ptr<BoundedServer> server;
  std::thread serving;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
};

ServerLimits patient(std::size_t cap) {
  // Deadlines far away, so only making room closes anything.
  ServerLimits l;
  l.maxConnections = cap;
  l.headerTimeout = l.bodyTimeout = l.keepAliveTimeout = 60s;
  return l;
}

TEST_F(Bounded, RoomIsMadeFromIdleConnectionsFirstThenHalfSentOnesNeverRunningOnes) {
  start(patient(3));
  Raw idle(port), half(port), busy(port);
  ASSERT_TRUE(idle.ok() && half.ok() && busy.ok());
  ASSERT_TRUE(idle.send(kPing));
  ASSERT_NE(idle.answer().find("pong"), std::string::npos);
  ASSERT_TRUE(half.send("GET /pi"));
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitCensus(1, 1, 1);

  // A fourth connection: the idle keep-alive one makes room.
  Raw fourth(port);
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE(idle.closedWithin(5s));
  ASSERT_TRUE(fourth.send(kPing));
  EXPECT_NE(fourth.answer().find("pong"), std::string::npos);
  waitCensus(1, 1, 1);

  // The fourth is idle now and goes before the half-sent request.
  Raw fifth(port);
  ASSERT_TRUE(fifth.ok());
  EXPECT_TRUE(fourth.closedWithin(5s));
  ASSERT_TRUE(fifth.send("GET /pi"));
  waitCensus(0, 2, 1);

  // No idle one left: the half-sent request that waited longest goes.
  Raw sixth(port);
  ASSERT_TRUE(sixth.ok());
  EXPECT_TRUE(half.closedWithin(5s));
  EXPECT_FALSE(fifth.closedWithin(200ms));
  ASSERT_TRUE(sixth.send(kPing));
  EXPECT_NE(sixth.answer().find("pong"), std::string::npos);

  // The running handler was never cut off.
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(busy.answer().find("done"), std::string::npos);
  EXPECT_LE(server->peakConnections(), 3u);
}

TEST_F(Bounded, WhenEveryConnectionRunsAHandlerANewOneIsToldBusy) {
  start(patient(2));
  Raw a(port), b(port);
  ASSERT_TRUE(a.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  waitCensus(0, 0, 2);
  Raw c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.closedWithin(10s));
  EXPECT_EQ(c.got.rfind("HTTP/1.1 503 ", 0), 0u) << c.got;
}

TEST_F(Bounded, AFloodOfOneByteConnectionsStaysUnderTheCapAndPingsAreServed) {
  start(patient(8));
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(flood.back()->ok()) << i;
    ASSERT_TRUE(flood.back()->send("G"));
  }
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10s);
  auto r = cli.Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  EXPECT_LE(server->peakConnections(), 8u);
}

TEST_F(Bounded, SilentHalfSentAndTricklingRequestsAreClosedAtTheirDeadlines) {
  ServerLimits l;
  l.headerTimeout = l.bodyTimeout = l.keepAliveTimeout = 300ms;
  start(l);
  Raw silent(port), half(port), body(port), trickle(port);
  ASSERT_TRUE(half.send("GET /ping HTTP/1.1\r\nHo"));
  ASSERT_TRUE(body.send("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  // One byte of a header every 50 ms keeps each single read short, but
  // the headers as a whole still have their deadline.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'a');
    for (std::size_t i = 0; i < req.size() && !stop; ++i) {
      if (!trickle.send(req.substr(i, 1))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(silent.closedWithin(10s));
  EXPECT_TRUE(half.closedWithin(10s));
  EXPECT_TRUE(body.closedWithin(10s));
  EXPECT_TRUE(trickle.closedWithin(10s));
  stop = true;
  drip.join();
  EXPECT_EQ(half.got.find("pong"), std::string::npos);
}

TEST(HttpServerBodies, ABodyCutShortRunsNoHandler) {
  Activity activity{Clock::now()};
  Api api{"0123456789abcdef0123456789abcdef", activity};
  std::atomic<int> handled{0};
  api.route("/api/echo", [&](Call& c) {
    ++handled;
    jsonOut(c.res, readIn(c));
  });
  HttpServer server(api);
  auto port = server.listen();
  ASSERT_TRUE(port);
  std::thread serving([&] { server.serve(); });
  {
    Raw r(*port);
    ASSERT_TRUE(r.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\":1"));
    EXPECT_TRUE(r.closedWithin(20s));
  }
  EXPECT_EQ(handled.load(), 0);
  {
    Raw r(*port);
    ASSERT_TRUE(r.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
    EXPECT_NE(r.answer().find("{\"a\":1}"), std::string::npos);
  }
  EXPECT_EQ(handled.load(), 1);
  server.stop();
  serving.join();
}

// A thread whose connection ended serves the next connection instead of a
// new thread starting for it, and only a few such threads wait.
TEST(BoundedParked, AThreadWhoseConnectionEndedServesTheNext) {
  BoundedServer server(patient(16));
  std::mutex m;
  std::vector<std::thread::id> ids;
  server.Get("/who", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(m);
    ids.push_back(std::this_thread::get_id());
    res.set_content("me", "text/plain");
  });
  auto port = server.bindLoopback();
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&] { server.listen_after_bind(); });
  auto parkedBecomes = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (server.parkedThreads() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (int i = 0; i < 3; ++i) {
    Raw r(*port);
    ASSERT_TRUE(r.send("GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(r.closedWithin(10s));
    EXPECT_NE(r.got.find("\r\n\r\nme"), std::string::npos) << r.got;
    ASSERT_TRUE(parkedBecomes(1)) << "after connection " << i;
  }
  {
    std::lock_guard lk(m);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
  }
  // Six at once need six threads; once they end, four of them wait.
  {
    std::vector<std::unique_ptr<Raw>> open;
    for (int i = 0; i < 6; ++i) {
      open.push_back(std::make_unique<Raw>(*port));
      ASSERT_TRUE(open.back()->send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(open.back()->answer().find("\r\n\r\nme"), std::string::npos);
    }
    EXPECT_EQ(server.parkedThreads(), 0u);
  }
  ASSERT_TRUE(parkedBecomes(BoundedServer::kParkedAtMost));
  server.stop();
  serving.join();
  // Leaving scope, the server wakes the parked threads and waits for them.
}

// With no thread to be had (a per-user process limit), the server answers
// "busy" and goes on serving instead of ending the process.
TEST(BoundedNoThreads, AConnectionWithoutAThreadIsToldBusyAndTheServerLives) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    BoundedServer server(ServerLimits{});
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    auto port = server.bindLoopback();
    if (!port) ::_exit(2);
    // A user of its own with a limit of one process: this one. Root is not
    // held to the limit, so a root test run drops to "nobody" first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
    int p = *port;
    if (::write(ports[1], &p, sizeof p) != sizeof p) ::_exit(5);
    server.listen_after_bind();  // on this thread: no other can start
    ::_exit(6);
  }
  ::close(ports[1]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);
  for (int i = 0; i < 3; ++i) {
    Raw r(port);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.send(kPing));
    EXPECT_TRUE(r.closedWithin(10s));
    EXPECT_EQ(r.got.rfind("HTTP/1.1 503 ", 0), 0u) << i << ": " << r.got;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server process ended";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kes
