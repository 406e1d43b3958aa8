#include "realtime/realtime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "hygiene/defender.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

Finding finding(const char* sev, const char* code) {
  Finding f;
  f.Sev = sev;
  f.Code = code;
  f.He = code;
  f.En = code;
  return f;
}

FileResult result(const std::string& path, std::vector<Finding> fs = {}) {
  FileResult r;
  r.Path = path;
  r.SHA256 = std::string(64, 'a');
  for (auto& f : fs) r.add(std::move(f));
  r.finish();
  return r;
}

// Threat handling over fakes that record what was asked of them.
struct World {
  Settings conf;
  EventLog events{[this](const std::string& t, const std::string&) { notified.push_back(t); },
                  [] { return true; }};
  AlertsList alerts;
  std::vector<std::string> notified, history, quarantined, defenderAsked;
  std::expected<bool, Error> qAnswer = false;
  CloudVerdict cloudAnswer;
  bool vtAnswer = false;
  std::string vtKeySeen;
  ThreatDeps deps() {
    ThreatDeps d;
    d.settings = [this] { return conf; };
    d.defender = [this](FileResult& r) { defenderAsked.push_back(r.Path); };
    d.cloud = [this](FileResult&) { return cloudAnswer; };
    d.virusTotal = [this](FileResult&, const std::string& key) {
      vtKeySeen = key;
      return vtAnswer;
    };
    d.history = [this](const FileResult& r, const std::string& src) {
      history.push_back(r.Path + "|" + src);
    };
    d.quarantine = [this](const std::string& p) {
      quarantined.push_back(p);
      return qAnswer;
    };
    d.events = &events;
    d.alerts = &alerts;
    return d;
  }
  void handle(std::optional<FileResult> r) { handleThreat(deps(), std::move(r), "watch", kWatchTitleHe, kWatchTitleEn); }
};

TEST(ThreatHandling, ACleanFileIsCheckedByTheLayersThatAnswered) {
  struct Case {
    bool defender, cloudAnswered, cloudOn, vtKey, vtOk;
    int layers;
  };
  const Case cases[] = {
      {false, false, false, false, false, 1},
      {true, false, false, false, false, 2},  // Defender counts whether or not it answered
      {false, true, true, false, false, 2},
      {true, true, true, true, true, 4},
      {true, true, true, true, false, 3},   // a failed VirusTotal lookup is no layer
      {true, true, false, true, true, 3},   // VirusTotal only with the cloud switch on
  };
  for (const auto& c : cases) {
    World w;
    w.conf.Defender = c.defender;
    w.conf.Cloud = c.cloudOn;
    w.conf.VTKey = c.vtKey ? std::string(64, 'f') : "";
    w.cloudAnswer = {c.cloudAnswered, false};
    w.vtAnswer = c.vtOk;
    w.handle(result("/p/Downloads/tool.exe"));
    auto log = w.events.snapshot();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Kind, "checked");
    EXPECT_EQ(log[0].Sev, "info");
    EXPECT_EQ(log[0].Path, "/p/Downloads/tool.exe");
    const std::string n = std::to_string(c.layers);
    EXPECT_EQ(log[0].En, "Checked by " + n + " layers and found clean: tool.exe");
    EXPECT_EQ(log[0].He, "נבדק ב-" + n + " שכבות ונמצא תקין: tool.exe");
    EXPECT_EQ(w.defenderAsked.size(), c.defender ? 1u : 0u);
    EXPECT_TRUE(w.notified.empty());
    EXPECT_TRUE(w.history.empty());
    EXPECT_EQ(w.alerts.size(), 0u);
  }
}

TEST(ThreatHandling, DangerousWithAutoQuarantineIsIsolatedListedRecordedAndAlerted) {
  World w;
  w.qAnswer = true;  // the original is locked
  w.handle(result("/p/Downloads/evil.exe", {finding("critical", "mismatch")}));
  EXPECT_EQ(w.quarantined, (std::vector<std::string>{"/p/Downloads/evil.exe"}));
  EXPECT_EQ(w.history, (std::vector<std::string>{"/p/Downloads/evil.exe|watch"}));
  auto listed = w.alerts.snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].Isolated);
  auto log = w.events.snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Kind, "file");
  EXPECT_EQ(log[0].Sev, "critical");
  EXPECT_EQ(log[0].En,
            "New suspicious file: evil.exe — automatically quarantined (the original is locked "
            "and will be removed after a restart)");
  EXPECT_EQ(log[0].He,
            "קובץ חשוד חדש: evil.exe — הועבר לבידוד אוטומטית (המקור נעול ויימחק אחרי הפעלה מחדש)");
  EXPECT_EQ(w.notified.size(), 1u);
  EXPECT_EQ(w.alerts.json()[0]["isolated"], true);
}

TEST(ThreatHandling, QuarantineOnlyForDangerousWithTheSwitchAndOnlyWhenItWorked) {
  {
    World w;  // suspicious: never quarantined, severity med
    w.handle(result("/p/a.exe", {finding("high", "injection")}));
    EXPECT_TRUE(w.quarantined.empty());
    EXPECT_EQ(w.events.snapshot()[0].Sev, "med");
    EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: a.exe");
  }
  {
    World w;
    w.conf.AutoQ = false;
    w.handle(result("/p/b.exe", {finding("critical", "mismatch")}));
    EXPECT_TRUE(w.quarantined.empty());
    EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: b.exe");
    EXPECT_FALSE(w.alerts.snapshot()[0].Isolated);
  }
  {
    World w;
    w.qAnswer = std::unexpected(std::string("permission denied"));
    w.handle(result("/p/c.exe", {finding("critical", "mismatch")}));
    EXPECT_EQ(w.quarantined.size(), 1u);
    EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: c.exe");
    EXPECT_EQ(w.events.snapshot()[0].Sev, "critical");
    EXPECT_FALSE(w.alerts.snapshot()[0].Isolated);
  }
  {
    World w;
    w.handle(std::nullopt);
    EXPECT_TRUE(w.events.snapshot().empty());
  }
}

TEST(AlertsList, KeepsTheNewestHundredOfItsOwnCopies) {
  AlertsList list;
  EXPECT_TRUE(list.json().is_null());
  FileResult first = result("/p/0.exe", {finding("high", "injection")});
  const auto firstTicket = list.append(first);
  std::vector<std::uint64_t> tickets;
  for (int i = 1; i <= 100; ++i) tickets.push_back(list.append(result("/p/" + std::to_string(i) + ".exe")));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_FALSE(list.contains("/p/0.exe"));
  list.markIsolated(firstTicket);  // no longer listed: nothing to mark
  auto snap = list.snapshot();
  EXPECT_EQ(snap.front().Path, "/p/1.exe");
  EXPECT_EQ(snap.back().Path, "/p/100.exe");
  for (const auto& r : snap) EXPECT_FALSE(r.Isolated);
  EXPECT_TRUE(list.contains("/p/50.exe"));
  EXPECT_FALSE(list.contains("/P/50.exe"));
  list.markIsolated(std::string_view("/p/50.exe"));
  EXPECT_TRUE(list.snapshot()[49].Isolated);
  EXPECT_FALSE(list.snapshot()[48].Isolated);
  list.markIsolated(tickets[9]);
  EXPECT_TRUE(list.snapshot()[9].Isolated);
  EXPECT_FALSE(list.snapshot()[10].Isolated);
  // The caller's record is not the listed one.
  first.Isolated = true;
  list.append(first);
  const std::string verdict = first.Verdict;
  first.Verdict = "changed";
  EXPECT_EQ(list.snapshot().back().Verdict, verdict);
}

// The reputation service on loopback, over TLS with a test certificate.
class CloudFake {
 public:
  explicit CloudFake(std::string answer)
      : server_(KES_TEST_CERT_DIR "/cert.pem", KES_TEST_CERT_DIR "/key.pem"),
        answer_(std::move(answer)) {
    server_.Post("/api/hub/hash-check", [this](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CloudFake() {
    server_.stop();
    thread_.join();
  }
  CloudClient client() const {
    return CloudClient("https://127.0.0.1:" + std::to_string(port_), KES_TEST_CERT_DIR "/cert.pem",
                       std::chrono::seconds(5));
  }
  std::vector<std::string> bodies;

 private:
  httplib::SSLServer server_;
  std::string answer_;
  int port_ = 0;
  std::thread thread_;
};

// Defender's scanner faked under a temporary ProgramFiles.
void fakeScanner(const TempDir& pf, const std::string& out, int code) {
  test::writeText(pf / "out.txt", out);
  test::writeScript(pf.path() / "Windows Defender", "MpCmdRun.exe",
                    "/bin/cat '" + (pf / "out.txt").string() + "'\nexit " + std::to_string(code) + "\n");
}

TEST(ThreatLayers, RealDefenderAndCloudOpinionsDecideFindingsAndCount) {
  const std::string hash(64, 'a');
  const std::string unknown = R"({"ok":true,"available":true,"results":{}})";
  const std::string known = R"({"ok":true,"available":true,"results":{")" + hash +
                            R"(":{"known":true,"signature":"AgentTesla","tags":[]}}})";
  const std::string down = R"({"ok":false})";
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, int>> scanner;  // none: no scanner installed
    std::string cloud;
    std::vector<std::string> codes;  // findings added by the opinions
    const char* verdict;
    int layers;  // 0: not clean, no checked event
  };
  const std::vector<Case> cases = {
      {"clean answers", std::pair{std::string("Scan finished.\n"), 0}, unknown,
       {"defender_clean", "mb_clean"}, "clean", 3},
      {"a detection", std::pair{std::string("Threat   : Trojan:Win32/Fake\n"), 2}, unknown,
       {"defender", "mb_clean"}, "dangerous", 0},
      {"exit status 2", std::pair{std::string(""), 2}, unknown, {"defender", "mb_clean"},
       "dangerous", 0},
      {"no scanner, service down", std::nullopt, down, {}, "clean", 2},
      {"known sample", std::pair{std::string(""), 0}, known, {"defender_clean", "cloud_known"},
       "dangerous", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pf;
    ScopedEnv env("ProgramFiles", pf.path().string());
    if (c.scanner) fakeScanner(pf, c.scanner->first, c.scanner->second);
    CloudFake cloud(c.cloud);
    CloudClient client = cloud.client();
    World w;
    w.conf.AutoQ = false;
    ThreatDeps d = w.deps();
    d.defender = defenderOpinion;
    d.cloud = [&client](FileResult& r) { return cloudOpinion(client, true, r); };
    handleThreat(d, result((pf / "x.exe").string()), "watch", kWatchTitleHe, kWatchTitleEn);

    ASSERT_EQ(cloud.bodies.size(), 1u);
    EXPECT_EQ(cloud.bodies[0], R"({"hashes":[")" + hash + R"("]})");
    auto log = w.events.snapshot();
    ASSERT_EQ(log.size(), 1u);
    if (c.layers > 0) {
      EXPECT_EQ(log[0].En, "Checked by " + std::to_string(c.layers) + " layers and found clean: x.exe");
    } else {
      EXPECT_EQ(log[0].Kind, "file");
      ASSERT_EQ(w.alerts.size(), 1u);
      auto r = w.alerts.snapshot()[0];
      EXPECT_EQ(r.Verdict, c.verdict);
      std::vector<std::string> codes;
      for (const auto& f : r.Findings) codes.push_back(f.Code);
      EXPECT_EQ(codes, c.codes);
    }
  }
}

TEST(WatchScan, HandsResultsOnAndIgnoresErrorsAndNothing) {
  World w;
  w.conf.Defender = false;
  FileScan scan = [](const std::string& p) -> std::expected<std::optional<FileResult>, Error> {
    if (p == "err") return std::unexpected(std::string("cannot open"));
    if (p == "none") return std::optional<FileResult>{};
    return std::optional<FileResult>{result(p, {finding("critical", "ransom_prep")})};
  };
  watchScan(w.deps(), scan, "err");
  watchScan(w.deps(), scan, "none");
  EXPECT_TRUE(w.events.snapshot().empty());
  watchScan(w.deps(), scan, "/p/Downloads/x.bat");
  ASSERT_EQ(w.events.snapshot().size(), 1u);
  EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: x.bat — automatically quarantined");
  EXPECT_EQ(w.history, (std::vector<std::string>{"/p/Downloads/x.bat|watch"}));
}

}  // namespace
}  // namespace kes
