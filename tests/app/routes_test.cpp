// The real route table behind the real server: the guard on every /api/
// route, the method rule on every Post route whatever the method's name,
// and refusals decided before a body is read.
#include "app/routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
using namespace std::chrono_literals;

// What a raw connection got back before the server closed it or the wait
// ran out.
struct RawAnswer {
  std::string bytes;
  bool closedByServer = false;
  int status() const { return bytes.size() >= 12 ? std::stoi(bytes.substr(9, 3)) : 0; }
  std::string body() const {
    auto at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : bytes.substr(at + 4);
  }
};

class RoutesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  test::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
  test::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
  test::ScopedEnv profile{"USERPROFILE", dir.path().string()};
  test::ScopedEnv temp{"TEMP", (dir / "temp").string()};
  const std::string token = "0123456789abcdef0123456789abcdef";
  App app{dir / "data", Clock::now() - 1h, token};
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int port = 0;

  void SetUp() override {
    registerRoutes(app);
    server = std::make_unique<HttpServer>(app.api);
    auto p = server->listen();
    ASSERT_TRUE(p);
    port = *p;
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    server->stop();
    serving.join();
    server.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // Sends `request` on a new connection and reads until the server closes
  // it or `wait` has passed; sends nothing more, so a server that waits for
  // a body it was promised shows here as an answer that never came.
  RawAnswer raw(const std::string& request, std::chrono::milliseconds wait = 5s) const {
    RawAnswer a;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect";
      ::close(s);
      return a;
    }
    EXPECT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      auto n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
        a.closedByServer = true;
        break;
      }
      a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return a;
  }

  std::string head(const std::string& method, const std::string& path, const std::string& extra = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }
};

TEST_F(RoutesTest, EveryApiRouteIsGuardedAndEveryPostRouteRefusesOtherMethods) {
  const auto table = app.api.table();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.front().first, "/");
  std::size_t posts = 0;
  for (const auto& [path, method] : table) {
    if (path == "/") continue;
    ASSERT_EQ(path.rfind("/api/", 0), 0u) << path;
    // No token, or the right token under a host name: 403, nothing touched.
    const TimePoint before = app.activity.last();
    for (const std::string& req :
         {head("GET", path, "Connection: close\r\n"), head("POST", path, "Content-Length: 0\r\nConnection: close\r\n"),
          "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Token: " + token +
              "\r\nConnection: close\r\n\r\n"}) {
      auto r = raw(req);
      EXPECT_EQ(r.status(), 403) << req;
      EXPECT_EQ(r.body(), "forbidden\n") << req;
    }
    EXPECT_EQ(app.activity.last(), before) << path;
    if (method != Method::Post) continue;
    ++posts;
    // With the token, every method but exactly "POST" is 405 after touch,
    // whether the HTTP library knows the method or not.
    for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "PROPFIND", "FOO", "post"}) {
      const TimePoint t0 = app.activity.last();
      std::this_thread::sleep_for(1ms);
      auto r = raw(head(m, path, "X-Token: " + token + "\r\nConnection: close\r\n"));
      EXPECT_EQ(r.status(), 405) << m << " " << path;
      if (std::string_view(m) != "HEAD") {
        EXPECT_EQ(r.body(), "method\n") << m << " " << path;
      }
      EXPECT_TRUE(r.closedByServer) << m << " " << path << ": Connection: close not honoured";
      EXPECT_GT(app.activity.last(), t0) << m << " " << path;
    }
  }
  EXPECT_GT(posts, 0u);
}

TEST_F(RoutesTest, UnknownMethodsOnOtherRoutesAreServedOrRefusedLikeAnyOther) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string tok = "X-Token: " + token + "\r\n";
  const std::vector<Case> cases = {
      {head("PROPFIND", "/api/ping", tok), 200, "{\"ok\":true}\n"},
      {head("FOO", "/api/ping", tok), 200, "{\"ok\":true}\n"},
      {head("FOO", "/api/ping"), 403, "forbidden\n"},
      {head("PROPFIND", "/?t=" + token), 200, ""},
      {head("PROPFIND", "/favicon.ico?t=" + token), 403, "forbidden\n"},
  };
  for (const auto& k : cases) {
    auto r = raw(k.request);
    EXPECT_EQ(r.status(), k.status) << k.request;
    if (!k.body.empty()) {
      EXPECT_EQ(r.body(), k.body) << k.request;
    }
    // The server ends such a connection itself, well before any time-out.
    EXPECT_TRUE(r.closedByServer) << k.request;
  }
}

TEST_F(RoutesTest, RefusalsComeBeforeTheBodyIsRead) {
  // Each request promises a body it never sends: only an answer decided
  // from the head alone can arrive.
  const std::string big = "Content-Type: application/json\r\nContent-Length: 10000000\r\n";
  const std::string tok = "X-Token: " + token + "\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {head("POST", "/api/settings", big), 403, "forbidden\n"},
      {head("POST", "/api/settings", big + "X-Token: wrong\r\n"), 403, "forbidden\n"},
      {head("POST", "/nowhere", big), 403, "forbidden\n"},
      {head("POST", "/api/settings", big + tok + "Content-Encoding: gzip\r\n"), 415, "encoding\n"},
      {head("POST", "/api/event/done", big + "Content-Encoding: deflate\r\n"), 403, "forbidden\n"},
      {head("POST", "/api/settings", big + "Expect: 100-continue\r\n"), 403, "forbidden\n"},
  };
  for (const auto& k : cases) {
    auto r = raw(k.request, 3s);
    EXPECT_EQ(r.status(), k.status) << k.request;
    EXPECT_EQ(r.body(), k.body) << k.request;
    EXPECT_TRUE(r.closedByServer) << k.request;
  }
  // A refused request whose body does arrive still gets its answer whole.
  std::string body(300000, ' ');
  auto r = raw(head("POST", "/api/settings", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  EXPECT_EQ(r.status(), 403);
  EXPECT_EQ(r.body(), "forbidden\n");
  // And an allowed one still works on the same server.
  auto ok = raw(head("POST", "/api/event/done", tok + "Content-Length: 8\r\nConnection: close\r\n") + "{\"ID\":1}");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace kes
