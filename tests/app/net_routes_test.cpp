// The network shield's routes behind a real server, and the network facts
// of the status answer taken from the stored record.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/routes.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
using namespace std::chrono_literals;

// Puts the net handler and the killpid handler behind a real HttpServer served on its own thread,
// with a connections source that blocks until the test lets it go, so a refresh can be held in
// mid-read.
class NetRoutesTest : public ::testing::Test {
 protected:
  const std::string token = "0123456789abcdef0123456789abcdef";
  Activity activity{Clock::now()};
  Api api{token, activity};
  // Declared before server, so the store and the blocked list are destroyed after the server that
  // was handed them.
  NetStore store;
  BlockedPorts blocked;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
  int port = 0;

  // The refresh's connection reading waits here until released.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are read and written only under mu: reading is set by the connections source once a
  // refresh enters it, and release lets that source return.
  bool reading = false;
  bool release = false;
  // Every pid that reached killProc, in call order; refused requests must never add to it.
  std::vector<int> killed;

  void SetUp() override {
    NetSources src;
    // Signals reading, then blocks until release; the refresh then gets a single listening socket
    // on 3389 owned by pid 1204.
    src.connections = [this] {
      std::unique_lock lk(mu);
      reading = true;
      cv.notify_all();
      cv.wait(lk, [this] { return release; });
      return std::expected<std::vector<TCPConn>, Error>(
          std::vector<TCPConn>{{"0.0.0.0", 3389, "0.0.0.0", 0, "Listen", 1204, ""}});
    };
    KillDeps deps;
    // The test expects posting this pid to be refused as "protected process".
    deps.selfPid = 4242;
    // Pid 700 is listed as svchost.exe; the test expects it refused as "protected system process"
    // before killProc is called.
    deps.listProcs = [] { return std::vector<platform::Proc>{{700, "svchost.exe", "C:\\svchost.exe"}}; };
    deps.killProc = [this](int pid) -> std::expected<void, Error> {
      killed.push_back(pid);
      // Pid 999 fails here, and the route is expected to pass this text through as its error.
      if (pid == 999) return std::unexpected(std::string("No such process"));
      return {};
    };
    // The catch-all "/" route answers 403 "forbidden" for any path the other routes do not take.
    api.install({{"/", Method::Any, [](Call& c) { refuse(c.res, 403, "forbidden"); }},
                 {"/api/net", Method::Any, netHandler(store, blocked, src)},
                 {"/api/killpid", Method::Post, killPidHandler(deps)}});
    server = std::make_unique<HttpServer>(api);
    // listen runs before serve so the chosen port is known first; ASSERT_TRUE ends SetUp early if
    // it failed.
    auto p = server->listen();
    ASSERT_TRUE(p);
    port = *p;
    serving = std::thread([this] { server->serve(); });
  }
  // Sets release first so that a refresh still held in the connections source returns before the
  // server is stopped and its thread joined.
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    server->stop();
    serving.join();
  }
  Json get(const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    // Longer than the 20 s the test waits for reading, so the held refresh does not time out on
    // the client side.
    c.set_read_timeout(30s);
    // Sends the numeric loopback Host with the port, plus the token, for every request.
    auto r = c.Get(path, {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-Token", token}});
    if (!r) return Json();
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // Parses without throwing, so a body that is not JSON gives a discarded value rather than an
    // exception.
    return Json::parse(r->body, nullptr, false);
  }
  Json post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post(path, {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-Token", token}}, body,
                    "application/json");
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
};

TEST_F(NetRoutesTest, RefreshIsWaitedForWhileThePlainAnswerComesAtOnce) {
  // Before any refresh: the zero record, unwrapped.
  Json zero = get("/api/net");
  EXPECT_EQ(zero["updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero["windows"], false);
  EXPECT_TRUE(zero["ports"].empty());

  // Runs the refresh on its own thread, because it will block inside the connections source until
  // release is set.
  auto refreshing = std::async(std::launch::async, [this] { return get("/api/net?refresh=1"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [this] { return reading; })) << "the refresh never read the connections";
  }
  // The refresh is held inside its reading: other requests still answer,
  // from the stored record; "refresh" other than "1" does not refresh.
  EXPECT_EQ(get("/api/net")["updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(get("/api/net?refresh=yes")["windows"], false);
  // A zero wait that still times out shows the refresh is held, while the two plain requests above
  // were answered.
  EXPECT_EQ(refreshing.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  Json fresh = refreshing.get();
  EXPECT_EQ(fresh["windows"], true);
  ASSERT_EQ(fresh["ports"].size(), 1u);
  EXPECT_EQ(fresh["ports"][0]["port"], 3389);
  // After the refresh, a plain request answers from the stored record, which now equals the
  // refreshed answer.
  EXPECT_EQ(get("/api/net"), fresh);
}

// A missing pid, a body that is not JSON and the program's own pid all get "protected process";
// the key is accepted as "Pid" or "PID".
TEST_F(NetRoutesTest, KillPidGoesThroughTheGuardedStop) {
  EXPECT_EQ(post("/api/killpid", "{}"), Json::parse(R"({"ok":false,"error":"protected process"})"));
  EXPECT_EQ(post("/api/killpid", "not json"), Json::parse(R"({"ok":false,"error":"protected process"})"));
  EXPECT_EQ(post("/api/killpid", R"({"pid":4242})"), Json::parse(R"({"ok":false,"error":"protected process"})"));
  EXPECT_EQ(post("/api/killpid", R"({"Pid":700})"),
            Json::parse(R"({"ok":false,"error":"protected system process"})"));
  EXPECT_EQ(post("/api/killpid", R"({"PID":1234})"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(post("/api/killpid", R"({"PID":999})"), Json::parse(R"({"ok":false,"error":"No such process"})"));
  // Only 1234 and 999 reached killProc: every refusal above was decided before any kill was tried.
  EXPECT_EQ(killed, (std::vector<int>{1234, 999}));
}

class NetStatusAnswerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().string()};
  test::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
  test::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
  test::ScopedEnv profile{"USERPROFILE", dir.path().string()};
  // The environment variables above point every user folder inside the temp dir before App is
  // built, because members are built in declaration order.
  App app{dir / "data", Clock::now(), "0123456789abcdef0123456789abcdef"};
  Json status() {
    return statusJson(StatusSources{app.scans, app.alerts, app.settings, app.events, app.watcher, app.net});
  }
};

TEST_F(NetStatusAnswerTest, NetworkFactsAndScoreComeFromTheStoredRecord) {
  Json before = status();
  EXPECT_EQ(before["net"], Json::parse(R"({"flood":false,"recv_pps":0.0,"sent_pps":0.0,"vpn":false,
    "firewall_ok":false,"firewall_known":false,"def_realtime":false,"def_known":false})"));

  NetStatus r;
  r.Windows = true;
  r.Firewall = {{"Domain", true}, {"Public", false}};
  r.DefKnown = true;
  r.DefRealTime = false;
  r.Ports = {PortInfo{3389, "0.0.0.0", 1, "x", "", "", false}};
  r.Hosts = {HostsHit{1, "0.0.0.0", "github.com", true}, HostsHit{2, "6.6.6.6", "paypal.com", false}};
  r.VPN = true;
  app.net.install(r);
  (void)app.net.floodSample(12345.5, 12, true, false, Clock::now());
  Json s = status();
  EXPECT_EQ(s["net"], Json::parse(R"({"flood":true,"recv_pps":12345.5,"sent_pps":12.0,"vpn":true,
    "firewall_ok":false,"firewall_known":true,"def_realtime":false,"def_known":true})"));
  // Defaults: protect, stealer and the shield on, autostart off.
  EXPECT_EQ(s["todo"], Json::parse(R"(["firewall","defender","ports","hosts","autostart"])"));
  // That is 100 minus 60, a score of 40.
  EXPECT_EQ(s["score"], 100 - 15 - 15 - 5 - 20 - 5);

  // A firewall that could not be read (no profiles) is not "off".
  r.Firewall.clear();
  r.DefKnown = false;
  r.Ports.clear();
  // Keeps only the first hit, the github.com entry whose flag is true.
  r.Hosts.resize(1);  // a block only
  r.VPN = false;
  app.net.install(r);
  Json unknown = status();
  // Firewall, defender, ports and hosts all drop out of the list, leaving vpn, added now that VPN
  // is false, and autostart.
  EXPECT_EQ(unknown["todo"], Json::parse(R"(["vpn","autostart"])"));
  EXPECT_EQ(unknown["net"]["firewall_known"], false);
}

}  // namespace
}  // namespace kes
