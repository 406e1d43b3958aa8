/*
 * Exercises real-time threat handling by running handleThreat over a World of recording fakes,
 * then checking what it left in the event log, alerts list, history, quarantine calls and
 * notifications. Table-driven cases vary the settings (Defender, Cloud, VTKey, AutoQ) and the
 * fakes' answers, checking the layer count in the "checked" message and the quarantine rules. Two
 * TLS loopback servers stand in for the reputation service and VirusTotal, so the real
 * cloudOpinion and vtOpinion parse real responses, while a script under a temporary ProgramFiles
 * stands in for Defender's scanner. AlertsList is checked alone for its cap of 100 and its copies,
 * and watchScan for how it forwards scan outcomes.
 */
#include "realtime/realtime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/json.h"
#include "hygiene/defender.h"
#include "tests/support/tempdir.h"
#include "tests/support/loopback.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Builds a finding whose code doubles as its Hebrew and English text, so no test needs
// translations.
Finding finding(const char* sev, const char* code) {
  Finding f;
  f.Sev = sev;
  f.Code = code;
  f.He = code;
  f.En = code;
  return f;
}

// Every result carries the same 64-character hash, which the cloud and VirusTotal fakes later
// expect in their requests; findings are added before finish() so the result handed on is
// complete.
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
  // Copied out by the settings dependency on each call, so a test may change it right up to the
  // handle call.
  Settings conf;
  // The first callback records each notification title; the tests count notified to see whether an
  // alert was raised, and the second callback always returns true.
  EventLog events{[this](const std::string& t, const std::string&) { notified.push_back(t); },
                  [] { return true; }};
  AlertsList alerts;
  // history gets "path|source" per record, quarantined each path sent to quarantine, defenderAsked
  // each path Defender was asked about.
  std::vector<std::string> notified, history, quarantined, defenderAsked;
  // A value means quarantine worked, with true making the message add that the original is locked
  // until a restart; an error means it failed and nothing is marked isolated.
  std::expected<bool, Error> qAnswer = false;
  CloudVerdict cloudAnswer;
  bool vtAnswer = false;
  std::string vtKeySeen;
  // Each dependency captures this, so the World must outlive the ThreatDeps it returns and must
  // not move while they are in use.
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
  // Always passes the source "watch", which is why history entries end in "|watch".
  void handle(std::optional<FileResult> r) { handleThreat(deps(), std::move(r), "watch", kWatchTitleHe, kWatchTitleEn); }
};

TEST(ThreatHandling, ACleanFileIsCheckedByTheLayersThatAnswered) {
  struct Case {
    bool defender, cloudAnswered, cloudOn, vtKey, vtOk;
    int layers;
  };
  // The count starts at 1 with every layer off; row six traces 1 + Defender + the cloud that
  // answered = 3, with VirusTotal skipped because the cloud switch is off.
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
    // An empty key means no VirusTotal key is configured.
    w.conf.VTKey = c.vtKey ? std::string(64, 'f') : "";
    // Only whether the cloud answered varies; every row expects the file to stay clean.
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
    // Defender is asked only when its switch is on, and a clean file raises no notification,
    // history record or alert.
    EXPECT_EQ(w.defenderAsked.size(), c.defender ? 1u : 0u);
    EXPECT_TRUE(w.notified.empty());
    EXPECT_TRUE(w.history.empty());
    EXPECT_EQ(w.alerts.size(), 0u);
  }
}

TEST(ThreatHandling, DangerousWithAutoQuarantineIsIsolatedListedRecordedAndAlerted) {
  World w;
  // Auto-quarantine comes from the default settings here; only the quarantine answer is set.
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
  // The JSON view carries the isolated flag as well as the snapshot.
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
    // Quarantine is still attempted once, but the failure leaves the message without a quarantine
    // note, keeps severity critical and leaves the alert unisolated.
    w.qAnswer = std::unexpected(std::string("permission denied"));
    w.handle(result("/p/c.exe", {finding("critical", "mismatch")}));
    EXPECT_EQ(w.quarantined.size(), 1u);
    EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: c.exe");
    EXPECT_EQ(w.events.snapshot()[0].Sev, "critical");
    EXPECT_FALSE(w.alerts.snapshot()[0].Isolated);
  }
  {
    World w;
    // No result at all produces no event.
    w.handle(std::nullopt);
    EXPECT_TRUE(w.events.snapshot().empty());
  }
}

TEST(AlertsList, KeepsTheNewestHundredOfItsOwnCopies) {
  AlertsList list;
  // An empty list serialises to null, not to an empty array.
  EXPECT_TRUE(list.json().is_null());
  FileResult first = result("/p/0.exe", {finding("high", "injection")});
  // append returns a ticket that later identifies this entry for markIsolated.
  const auto firstTicket = list.append(first);
  std::vector<std::uint64_t> tickets;
  // One hundred more appends push out the first, so the list keeps only the newest 100.
  for (int i = 1; i <= 100; ++i) tickets.push_back(list.append(result("/p/" + std::to_string(i) + ".exe")));
  EXPECT_EQ(list.size(), 100u);
  EXPECT_FALSE(list.contains("/p/0.exe"));
  list.markIsolated(firstTicket);  // no longer listed: nothing to mark
  auto snap = list.snapshot();
  EXPECT_EQ(snap.front().Path, "/p/1.exe");
  EXPECT_EQ(snap.back().Path, "/p/100.exe");
  for (const auto& r : snap) EXPECT_FALSE(r.Isolated);
  EXPECT_TRUE(list.contains("/p/50.exe"));
  // Path lookup is case-sensitive.
  EXPECT_FALSE(list.contains("/P/50.exe"));
  list.markIsolated(std::string_view("/p/50.exe"));
  // Index 49 holds /p/50.exe because index 0 is /p/1.exe after the first entry was dropped.
  EXPECT_TRUE(list.snapshot()[49].Isolated);
  EXPECT_FALSE(list.snapshot()[48].Isolated);
  // tickets[9] belongs to /p/10.exe, which sits at index 9.
  list.markIsolated(tickets[9]);
  EXPECT_TRUE(list.snapshot()[9].Isolated);
  EXPECT_FALSE(list.snapshot()[10].Isolated);
  // The caller's record is not the listed one.
  first.Isolated = true;
  list.append(first);
  const std::string verdict = first.Verdict;
  first.Verdict = "changed";
  // The list stored its own copy, so changing the caller's record after append does not reach it.
  EXPECT_EQ(list.snapshot().back().Verdict, verdict);
}

// The reputation service on loopback, over TLS with a test certificate.
class CloudFake {
 public:
  // Answers every POST to /api/hub/hash-check with the fixed answer and records each request body.
  explicit CloudFake(std::string answer)
      : server_(KES_TEST_CERT_DIR "/cert.pem", KES_TEST_CERT_DIR "/key.pem"),
        answer_(std::move(answer)) {
    server_.Post("/api/hub/hash-check", [this](const httplib::Request& req, httplib::Response& res) {
      bodies.push_back(req.body);
      res.set_content(answer_, "application/json");
    });
    // Starts serving on thread_ and returns the chosen port, which client() needs.
    port_ = test::serveOnLoopback(server_, thread_);
  }
  // Stops the server and thread before the members are destroyed.
  ~CloudFake() {
    test::stopServing(server_, thread_);
  }
  // The client trusts the test certificate and waits at most five seconds.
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
  // A reply with ok false stands for the service being down.
  const std::string down = R"({"ok":false})";
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, int>> scanner;  // none: no scanner installed
    std::string cloud;
    std::vector<std::string> codes;  // findings added by the opinions
    const char* verdict;
    // A value of 0 means the file is not clean and no checked event is expected.
    int layers;  // 0: not clean, no checked event
  };
  // "clean answers" traces 1 + Defender + cloud = 3; "no scanner, service down" gives 2, since
  // Defender still counts while the down service does not; "exit status 2" shows the exit code
  // alone makes a detection.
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
    // Points ProgramFiles at the temporary directory so the scanner is looked up there.
    ScopedEnv env("ProgramFiles", pf.path().string());
    if (c.scanner) fakeScanner(pf, c.scanner->first, c.scanner->second);
    CloudFake cloud(c.cloud);
    CloudClient client = cloud.client();
    World w;
    // Auto-quarantine is off so the listed alert keeps the findings and verdict exactly as the
    // opinions left them.
    w.conf.AutoQ = false;
    ThreatDeps d = w.deps();
    d.defender = defenderOpinion;
    d.cloud = [&client](FileResult& r) { return cloudOpinion(client, true, r); };
    handleThreat(d, result((pf / "x.exe").string()), "watch", kWatchTitleHe, kWatchTitleEn);

    ASSERT_EQ(cloud.bodies.size(), 1u);
    // The request carries the file's hash in a one-element "hashes" array.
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

// VirusTotal on loopback over TLS with the same test certificate: every
// file report is `status` and `body`.
class VtFake {
 public:
  // Answers every GET under /api/v3/files/ with the given status and body; the handler runs on the
  // server thread, so recorded paths are guarded by mu_.
  VtFake(int status, std::string body)
      : server_(KES_TEST_CERT_DIR "/cert.pem", KES_TEST_CERT_DIR "/key.pem"), status_(status),
        body_(std::move(body)) {
    server_.Get(R"(/api/v3/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(req.path);
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = test::serveOnLoopback(server_, thread_);
  }
  ~VtFake() {
    test::stopServing(server_, thread_);
  }
  VtClient::Options options() const {
    VtClient::Options o;
    o.baseUrl = "https://127.0.0.1:" + std::to_string(port_);
    o.caFile = KES_TEST_CERT_DIR "/cert.pem";
    o.timeout = std::chrono::seconds(5);
    return o;
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  httplib::SSLServer server_;
  int status_;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Builds a report out of 70 engines with 2 suspicious and the rest undetected, e.g. 4 malicious
// leaves 64 undetected; a null label omits the threat classification.
std::string vtReport(int malicious, const char* label) {
  Json attrs = {{"last_analysis_stats", {{"malicious", malicious}, {"suspicious", 2}, {"undetected", 70 - malicious - 2},
                                         {"harmless", 0}}}};
  if (label) attrs["popular_threat_classification"] = {{"suggested_threat_label", label}};
  return dumpJson(Json{{"data", {{"attributes", attrs}}}});
}

TEST(ThreatLayers, AVirusTotalReportDecidesTheVerdictAndCountsAsALayer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool cloudOn;
    std::string key;
    const char* err;    // the lookup's error; nullptr: it succeeded or was not asked
    const char* code;   // the finding it added; nullptr: none
    const char* verdict;
    int layers;         // 0: not clean
    bool quarantined;
  };
  const std::string key(64, 'c');
  // Four malicious engines make the file dangerous and three only suspicious; a 404 still counts
  // as an answered layer, while a refusal or a non-JSON body adds no finding and no layer, leaving
  // the base count of 1.
  const std::vector<Case> cases = {
      {"4 of 70", 200, vtReport(4, "trojan.agent"), true, key, nullptr, "vt_malicious", "dangerous", 0, true},
      {"3 of 70", 200, vtReport(3, "trojan.agent"), true, key, nullptr, "vt_some", "suspicious", 0, false},
      {"0 of 70", 200, vtReport(0, nullptr), true, key, nullptr, "vt_clean", "clean", 2, false},
      {"unknown file", 404, R"({"error":{"code":"NotFoundError"}})", true, key, nullptr, "vt_unknown", "clean", 2,
       false},
      {"refused", 429, R"({"error":{"code":"QuotaExceededError"}})", true, key, "vt 429", nullptr, "clean", 1, false},
      {"not a report", 200, "<html>", true, key, "decode: not JSON", nullptr, "clean", 1, false},
      {"no key", 200, vtReport(9, nullptr), true, "", nullptr, nullptr, "clean", 1, false},
      {"cloud off", 200, vtReport(9, nullptr), false, key, nullptr, nullptr, "clean", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VtFake svc(c.status, c.body);
    VtClient client(svc.options());
    World w;
    w.conf.Defender = false;
    w.conf.Cloud = c.cloudOn;
    w.conf.VTKey = c.key;
    w.conf.AutoQ = true;
    // Quarantine answering false still counts as done, so the dangerous row expects the alert
    // isolated.
    w.qAnswer = false;
    std::optional<Status> asked;
    std::vector<std::string> codes;  // the result's findings after the lookup
    ThreatDeps d = w.deps();
    // With no cloud dependency only VirusTotal can add a layer or a finding.
    d.cloud = nullptr;
    // Records the lookup's status and the findings right after it, and reports success back to
    // handleThreat.
    d.virusTotal = [&](FileResult& r, const std::string& k) {
      asked = vtOpinion(client, r, k);
      for (const auto& f : r.Findings) codes.push_back(f.Code);
      return asked->has_value();
    };
    handleThreat(d, result("/p/Downloads/x.exe"), "watch", kWatchTitleHe, kWatchTitleEn);

    // A lookup is sent only with the cloud switch on and a key set.
    const bool sent = c.cloudOn && !c.key.empty();
    EXPECT_EQ(asked.has_value(), sent);
    ASSERT_EQ(svc.paths().size(), sent ? 1u : 0u);
    if (sent) {
      // The request path ends in the 64-character hash that result() gave the file.
      EXPECT_EQ(svc.paths()[0], "/api/v3/files/" + std::string(64, 'a'));
    }
    if (c.err) {
      ASSERT_TRUE(asked && !*asked);
      EXPECT_EQ(asked->error(), c.err);
    } else if (asked) {
      EXPECT_TRUE(*asked) << asked->error();
    }
    // A failed lookup leaves the result as the local engine made it.
    EXPECT_EQ(codes, c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{});
    auto log = w.events.snapshot();
    ASSERT_EQ(log.size(), 1u);
    if (c.layers > 0) {
      EXPECT_EQ(log[0].Kind, "checked");
      EXPECT_EQ(log[0].En, "Checked by " + std::to_string(c.layers) + " layers and found clean: x.exe");
      EXPECT_EQ(w.alerts.size(), 0u);
      continue;
    }
    ASSERT_EQ(w.alerts.size(), 1u);
    const FileResult r = w.alerts.snapshot()[0];
    EXPECT_EQ(r.Verdict, c.verdict);
    // Dangerous maps to critical severity and suspicious to med.
    EXPECT_EQ(log[0].Sev, std::string(c.verdict) == "dangerous" ? "critical" : "med");
    EXPECT_EQ(w.quarantined.size(), c.quarantined ? 1u : 0u);
    EXPECT_EQ(r.Isolated, c.quarantined);
  }
}

// watchScan drops scan errors and empty outcomes without any event, and hands a real result on as
// a "watch" threat.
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
  // No locked-original note, because the default quarantine answer is false.
  EXPECT_EQ(w.events.snapshot()[0].En, "New suspicious file: x.bat — automatically quarantined");
  EXPECT_EQ(w.history, (std::vector<std::string>{"/p/Downloads/x.bat|watch"}));
}

}  // namespace
}  // namespace kes
