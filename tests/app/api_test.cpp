/*
 * Tests the local HTTP API: error-text mapping, request-body decoding, page templating, and a live
 * server's guard, activity tracking, body limit and concurrency. ServerTest starts a real
 * HttpServer on a system-chosen port in SetUp. TearDown must release any blocked handlers before
 * it stops that server.
 */
#include "app/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace kes {
using namespace std::chrono_literals;

TEST(OkErr, MapsRefusedPromptsToUac) {
  // Exit statuses 1, 12 and 1223 and the "canceled" text map to "uac"; other codes and the
  // spelling "Cancelled" pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit status 1", "uac"},          {"exit status 12", "uac"},
      {"exit status 1223", "uac"},       {"the operation was canceled", "uac"},
      {"exit status 2", "exit status 2"}, {"Cancelled by user", "Cancelled by user"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(okErrText(in), out) << in;
  // A child's failure is decided on its code, whatever else its text says.
  const std::vector<std::pair<long long, std::string>> codes = {
      {1, "uac"}, {12, "uac"}, {1223, "uac"}, {2, "exit status 2"}, {21, "exit status 21"}};
  for (const auto& [code, out] : codes) EXPECT_EQ(okErrText(Error::exited(code)), out) << code;
}

TEST(ReadIn, OnlyACompleteObjectCounts) {
  httplib::Request req;
  httplib::Response res;
  auto body = [&](std::string b) {
    Call c{req, res, std::move(b)};
    return readIn(c);
  };
  EXPECT_EQ(body(R"({"ID": 5})")["ID"], 5);
  // Only the first JSON value is decoded, so text after it is ignored.
  EXPECT_EQ(body(R"({"a":1} trailing)")["a"], 1);  // one value is read
  // Empty, truncated, non-object, invalid UTF-8 and null bodies all come back as an empty object.
  for (std::string bad : {"", "{", "[1]", "\"x\"", "{\"a\":\xff}", "{\"a\":\"\xc3\"}", "null"}) {
    EXPECT_TRUE(body(bad).empty()) << bad;
  }
  // A value cut off at the body limit does not decode.
  std::string big = "{\"x\":\"" + std::string(kMaxBody, 'a') + "\"}";
  // Cutting the body to kMaxBody drops the closing quote and brace, so decoding fails.
  EXPECT_TRUE(body(big.substr(0, kMaxBody)).empty());
}

TEST(UiPage, ReplacesEveryIconMark) {
  EXPECT_EQ(uiPage("<img src=\"{{ICON}}\">{{ICON}}", "QUJD"),
            "<img src=\"data:image/png;base64,QUJD\">data:image/png;base64,QUJD");
  // An empty icon still leaves the data-URL prefix in place.
  EXPECT_EQ(uiPage("{{ICON}}", ""), "data:image/png;base64,");
}

// A real server on a system-chosen port with a route that blocks until
// released, to check the guard and that nothing starves.
class ServerTest : public ::testing::Test {
 protected:
  // 32 lower-case hex characters, the same form makeToken produces.
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Last activity is an hour back, so the page starts out inactive.
  Activity activity{Clock::now() - 1h};
  Api api{token, activity};
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};

  void SetUp() override {
    api.route("/", [](Call& c) { refuse(c.res, 403, "forbidden"); });
    api.route("/api/ping", api.guard([](Call& c) { okErr(c.res, Status{}); }));
    api.route("/api/quit", api.guard(Api::post([](Call& c) { okErr(c.res, Status{}); })));
    api.route("/api/echo", api.guard(Api::post([](Call& c) { jsonOut(c.res, readIn(c)); })));
    // blocked counts the handlers that have entered, which lets the test wait until all of them
    // are parked on cv.
    api.route("/api/block", api.guard([this](Call& c) {
      ++blocked;
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return release; });
      okErr(c.res, Status{});
    }));
    server = std::make_unique<HttpServer>(api);
    auto p = server->listen();
    ASSERT_TRUE(p);
    port = *p;
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    server->stop();
    serving.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10s);
    return c;
  }
  httplib::Headers hdr(std::string host = "", std::optional<std::string> tok = std::nullopt) {
    httplib::Headers h;
    h.emplace("Host", host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (tok) h.emplace("X-Token", *tok);
    return h;
  }
};

TEST_F(ServerTest, GuardChecksHostThenTokenThenMethod) {
  auto c = client();
  struct Case {
    std::string host;
    std::optional<std::string> tok;
    int status;
  };
  const std::string local = "127.0.0.1:" + std::to_string(port);
  const std::vector<Case> cases = {
      {local, token, 200},
      {"localhost:" + std::to_string(port), token, 403},
      {"127.0.0.1", token, 403},
      {"127.0.0.2:" + std::to_string(port), token, 403},
      {local, std::nullopt, 403},
      {local, token.substr(0, 31), 403},
      {local, token + "0", 403},
      {local, "0123456789ABCDEF0123456789ABCDEF", 403},
  };
  for (const auto& k : cases) {
    auto r = c.Get("/api/ping", hdr(k.host, k.tok));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.host << " " << k.tok.value_or("-");
    if (k.status == 403) {
      EXPECT_EQ(r->body, "forbidden\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, RefusedRequestsDoNotTouchButWrongMethodDoes) {
  auto c = client();
  const TimePoint before = activity.last();
  // A request refused for its missing token leaves activity unchanged. A GET with the token passes
  // the guard, touches activity, and only then gets 405 from the POST-only route.
  ASSERT_EQ(c.Get("/api/quit", hdr())->status, 403);
  EXPECT_EQ(activity.last(), before);
  EXPECT_FALSE(activity.pageActive());
  auto r = c.Get("/api/quit", hdr("", token));
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "method\n");
  EXPECT_GT(activity.last(), before);
  EXPECT_TRUE(activity.pageActive());
  auto ok = c.Post("/api/quit", hdr("", token), "", "application/json");
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
}

TEST_F(ServerTest, BodiesAreCutAtTheLimitAndTheConnectionStaysUsable) {
  auto c = client();
  c.set_keep_alive(true);
  // The 200000-character pad puts the body far over the limit, so echo returns {}; the second
  // request on the same keep-alive connection shows the connection still works.
  std::string huge = R"({"a":1,"pad":")" + std::string(200000, 'x') + "\"}";
  auto r = c.Post("/api/echo", hdr("", token), huge, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{}\n");
  r = c.Post("/api/echo", hdr("", token), R"({"a":1})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"a\":1}\n");
}

TEST_F(ServerTest, IdleAndBlockedConnectionsDoNotStarveOthers) {
  // 32 keep-alive connections that sit idle after one request...
  std::vector<std::unique_ptr<httplib::Client>> idle;
  // 32 idle keep-alive connections plus 8 parked handlers are opened before the ping, which must
  // still be served.
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    ASSERT_EQ(c->Get("/api/ping", hdr("", token))->status, 200);
    idle.push_back(std::move(c));
  }
  // ...and 8 requests held open by their handler.
  std::vector<std::thread> holders;
  for (int i = 0; i < 8; ++i) {
    holders.emplace_back([this] {
      auto c = client();
      c.set_read_timeout(60s);
      c.Get("/api/block", hdr("", token));
    });
  }
  // Waits at most 500 × 10 ms = 5 s for all eight handlers to block.
  for (int i = 0; i < 500 && blocked < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked.load(), 8);
  auto c = client();
  // With a 2 s read timeout, a ping left without a free worker fails the assertion below.
  c.set_read_timeout(2s);
  auto r = c.Get("/api/ping", hdr("", token));
  ASSERT_TRUE(r) << "ping starved";
  EXPECT_EQ(r->status, 200);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
}

}  // namespace kes
