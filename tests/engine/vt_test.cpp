#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/cmd.h"
#include "core/json.h"
#include "engine/vt.h"
#include "tests/support/tempdir.h"
#include "tests/support/loopback.h"

namespace kes {
namespace {
using namespace std::chrono_literals;
using Time = TokenBucket::Time;

const std::string kKey(64, 'a');
const std::string kHash = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";

std::string report(int mal, int sus, int und, int harm, const char* label = nullptr) {
  Json attrs = {{"last_analysis_stats", {{"malicious", mal}, {"suspicious", sus}, {"undetected", und},
                                         {"harmless", harm}, {"timeout", 9}}}};
  if (label) attrs["popular_threat_classification"] = {{"suggested_threat_label", label}};
  return dumpJson(Json{{"data", {{"id", "x"}, {"attributes", attrs}}}});
}

TEST(TokenBucket, FourAtOnceThenOneEveryFifteenSeconds) {
  const Time t0{};
  TokenBucket b(4, 15s, t0);
  struct Step {
    std::chrono::seconds at;   // when the caller asks
    std::optional<std::chrono::seconds> go;  // when it may go; nothing: rate limit
  };
  const std::vector<Step> steps = {
      {0s, 0s}, {0s, 0s}, {0s, 0s}, {0s, 0s},
      {0s, 15s},    // the fifth waits for the first refill
      {1s, 30s},    // the sixth for the next, after the fifth's
      {40s, 45s},   // the refills at 15 and 30 s are promised already
      {200s, 200s}, // the bucket has filled again meanwhile
      {200s, 200s}, {200s, 200s}, {200s, 200s},
      {200s, 210s}, // the refill step at 210 s (steps are counted from the start)
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto go = b.reserve(t0 + steps[i].at, 180s);
    ASSERT_TRUE(go) << "caller " << i;
    EXPECT_EQ(*go - t0, *steps[i].go) << "caller " << i;
  }
  // Twelve refills fit into the three minutes a caller may wait; the
  // thirteenth would come later, so that caller gets nothing and reserves
  // nothing.
  TokenBucket c(4, 15s, t0);
  for (int i = 0; i < 4 + 12; ++i) ASSERT_TRUE(c.reserve(t0, 180s)) << i;
  EXPECT_FALSE(c.reserve(t0, 180s));
  EXPECT_FALSE(c.reserve(t0 + 10s, 180s));
  EXPECT_EQ(c.reserve(t0 + 15s, 180s), t0 + 195s);
  // A full bucket drops the refills it cannot hold.
  TokenBucket d(4, 15s, t0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(d.reserve(t0 + 3600s, 180s), t0 + 3600s);
  EXPECT_EQ(d.reserve(t0 + 3600s, 180s), t0 + 3615s);
}

TEST(ParseVT, ReadsTheCountsAndTheLabel) {
  struct Case {
    std::string body;
    std::optional<VTOutcome> want;  // nothing: a decoding error
  };
  const std::vector<Case> cases = {
      {report(3, 1, 60, 6, "trojan.x/y"), VTOutcome{true, 3, 1, 70, "trojan.x/y"}},
      {report(0, 5, 65, 0), VTOutcome{true, 0, 5, 70, ""}},
      // Missing parts count as nothing; the file is still known.
      {R"({"data":{"attributes":{}}})", VTOutcome{true, 0, 0, 0, ""}},
      {R"({"data":{"attributes":{"last_analysis_stats":{"malicious":2},"popular_threat_classification":{}}}})",
       VTOutcome{true, 2, 0, 2, ""}},
      {R"({"data":null})", VTOutcome{true, 0, 0, 0, ""}},
      // Wrong types, impossible counts and other text are errors.
      {R"({"data":{"attributes":{"last_analysis_stats":{"malicious":"70"}}}})", std::nullopt},
      {R"({"data":{"attributes":{"last_analysis_stats":{"malicious":-1}}}})", std::nullopt},
      {R"({"data":{"attributes":{"last_analysis_stats":{"harmless":1.5}}}})", std::nullopt},
      {R"({"data":{"attributes":{"last_analysis_stats":{"harmless":99999999999}}}})", std::nullopt},
      {R"({"data":{"attributes":{"last_analysis_stats":[]}}})", std::nullopt},
      {R"({"data":{"attributes":{"popular_threat_classification":{"suggested_threat_label":7}}}})", std::nullopt},
      {R"({"data":"x"})", std::nullopt},
      {"[]", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseVT(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
      if (!got) {
        EXPECT_EQ(got.error().text().rfind("decode", 0), 0u) << got.error();
      }
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.body;
  }
}

TEST(ApplyVT, OneFindingByTheMaliciousCount) {
  struct Case {
    VTOutcome o;
    std::string code, sev, en, verdict;
  };
  const std::vector<Case> cases = {
      {{false}, "vt_unknown", "info", "VirusTotal hasn't seen this file yet (new or rare file)", "clean"},
      {{true, 4, 0, 70, "trojan.agent"}, "vt_malicious", "critical",
       "VirusTotal: 4 of 70 antivirus engines detect malware — trojan.agent", "dangerous"},
      {{true, 4, 0, 70, ""}, "vt_malicious", "critical", "VirusTotal: 4 of 70 antivirus engines detect malware",
       "dangerous"},
      {{true, 3, 0, 70, "x"}, "vt_some", "med",
       "VirusTotal: 3 of 70 engines flag the file (few — could be a false positive)", "suspicious"},
      // The suspicious count takes no part.
      {{true, 0, 5, 70, ""}, "vt_clean", "info", "VirusTotal: 0 of 70 engines detect a problem", "clean"},
  };
  for (const auto& c : cases) {
    FileResult r;
    applyVT(r, c.o);
    ASSERT_EQ(r.Findings.size(), 1u) << c.code;
    EXPECT_EQ(r.Findings[0].Code, c.code);
    EXPECT_EQ(r.Findings[0].Sev, c.sev);
    EXPECT_EQ(r.Findings[0].En, c.en);
    EXPECT_EQ(r.Verdict, c.verdict) << c.code;
  }
  FileResult r;
  applyVT(r, {true, 3, 0, 70, ""});
  EXPECT_EQ(r.Score, 15);
  EXPECT_EQ(r.Findings[0].He, "VirusTotal: 3 מתוך 70 מנועים מסמנים את הקובץ (מעט — יכול להיות גם זיהוי שגוי)");
  FileResult m;
  applyVT(m, {true, 9, 0, 71, "a.b"});
  EXPECT_EQ(m.Findings[0].He, "VirusTotal: 9 מתוך 71 מנועי אנטי-וירוס מזהים נוזקה — a.b");
}

// A loopback HTTPS stand-in for VirusTotal with a certificate the test
// makes; `answer(hash)` gives status and body.
class FakeVT {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& hash)>;
  struct Request {
    std::string path, key;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeVT(Answer answer) : answer_(std::move(answer)) {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    auto r = runCmd(60s, "openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_,
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (r.err) return;
    svr_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    svr_->new_task_queue = [] { return new httplib::ThreadPool(8); };
    svr_->Get(R"(/api/v3/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back({req.path, req.get_header_value("x-apikey"), std::chrono::steady_clock::now()});
      }
      auto [status, body] = answer_(req.matches[1]);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = test::serveOnLoopback(*svr_, thread_);
  }
  ~FakeVT() {
    if (svr_) test::stopServing(*svr_, thread_);
  }
  bool ok() const { return svr_ && port_ > 0; }
  VtClient::Options options() const {
    VtClient::Options o;
    o.baseUrl = "https://127.0.0.1:" + std::to_string(port_);
    o.caFile = cert_;
    return o;
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  test::TempDir dir_;
  std::string cert_, key_;
  Answer answer_;
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

TEST(VtLookup, StatusesAndErrors) {
  FakeVT svc([](const std::string& hash) -> std::pair<int, std::string> {
    const char last = hash.back();
    if (last == '0') return {200, report(4, 0, 66, 0, "trojan.agent")};
    if (last == '1') return {404, R"({"error":{"code":"NotFoundError"}})"};
    if (last == '2') return {401, R"({"error":{"code":"WrongCredentialsError"}})"};
    if (last == '3') return {429, "{}"};
    if (last == '4') return {500, "oops"};
    return {200, "<html>not json"};
  });
  ASSERT_TRUE(svc.ok());
  auto opts = svc.options();
  std::atomic<int> waits = 0;
  opts.sleepUntil = [&](Time) { ++waits; };
  VtClient client(opts);
  auto hashEnding = [](char c) { return std::string(63, 'f') + c; };

  // A key of the wrong form fails at once, sends nothing and takes no token.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    auto r = vtLookup(client, hashEnding('0'), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no key");
  }
  EXPECT_TRUE(svc.requests().empty());

  auto found = vtLookup(client, hashEnding('0'), kKey);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (VTOutcome{true, 4, 0, 70, "trojan.agent"}));
  auto unknown = vtLookup(client, hashEnding('1'), kKey);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(unknown->Found);
  EXPECT_EQ(waits, 0);  // the four tokens of the start
  for (auto [c, err] : {std::pair{'2', "vt 401"}, std::pair{'3', "vt 429"}, std::pair{'4', "vt 500"}}) {
    auto r = vtLookup(client, hashEnding(c), kKey);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error(), err);
  }
  auto junk = vtLookup(client, hashEnding('5'), kKey);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text().rfind("decode", 0), 0u) << junk.error();
  // A hash in capitals goes out in lower case; the key only in its header.
  ASSERT_TRUE(vtLookup(client, kHash.substr(0, 63) + "0", kKey));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].path, "/api/v3/files/" + hashEnding('0'));
  std::string lower = kHash.substr(0, 63) + "0";
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(reqs.back().path, "/api/v3/files/" + lower);
  EXPECT_NE(lower, kHash.substr(0, 63) + "0");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.key, kKey);
    EXPECT_EQ(r.path.find(kKey), std::string::npos);
  }
  // Something that is not a hash never reaches an address.
  auto odd = vtLookup(client, "../../x?y=" + std::string(54, '0'), kKey);
  ASSERT_FALSE(odd);
  EXPECT_EQ(svc.requests().size(), 7u);

  // Certificates are verified: without the test's own, the fake is not trusted.
  auto plain = svc.options();
  plain.caFile.clear();
  VtClient untrusted(plain);
  auto refused = vtLookup(untrusted, hashEnding('0'), kKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find(kKey), std::string::npos);
  EXPECT_EQ(svc.requests().size(), 7u);
  // An unconfigured build's reserved host fails without a request.
  VtClient::Options none;
  none.baseUrl = "https://virustotal.invalid";
  VtClient nowhere(none);
  auto unresolved = vtLookup(nowhere, hashEnding('0'), kKey);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "no such host: virustotal.invalid");
}

TEST(VtLookup, AnswerReadUpToTwoMebibytes) {
  // A valid report padded to exactly the limit, then a mebibyte of text
  // that would make it invalid: only a read that stops at the limit
  // decodes it.
  std::string body = report(0, 0, 70, 0);
  body.append(kVTReadLimit - body.size(), ' ');
  body.append(1 << 20, 'x');
  FakeVT svc([&](const std::string&) { return std::pair<int, std::string>{200, body}; });
  ASSERT_TRUE(svc.ok());
  VtClient client(svc.options());
  auto r = vtLookup(client, std::string(64, '0'), kKey);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (VTOutcome{true, 0, 0, 70, ""}));
}

TEST(VtLookup, FiveAtOnceTheFifthWaitsForARefill) {
  FakeVT svc([](const std::string&) { return std::pair<int, std::string>{200, report(0, 0, 70, 0)}; });
  ASSERT_TRUE(svc.ok());
  auto opts = svc.options();
  std::mutex mu;
  std::vector<Time> asked;  // when each waiting caller may go
  opts.sleepUntil = [&](Time t) {
    std::lock_guard lk(mu);
    asked.push_back(t);
  };
  const auto before = std::chrono::steady_clock::now();
  VtClient client(opts);
  std::vector<std::thread> ts;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 5; ++i)
    ts.emplace_back([&] { ok += vtLookup(client, std::string(64, '1'), kKey).has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 5);
  ASSERT_EQ(asked.size(), 1u);  // four went at once
  // The one that waited was sent to the first refill, 15 s after the start.
  EXPECT_GE(asked[0] - before, kVTRefill);
  EXPECT_LE(asked[0] - before, kVTRefill + (std::chrono::steady_clock::now() - before));
}

// The same with the real clock, for a measurement (run on request:
// --gtest_also_run_disabled_tests); it takes the 15 s it measures.
TEST(VtLookup, DISABLED_FiveAtOnceMeasured) {
  FakeVT svc([](const std::string&) { return std::pair<int, std::string>{200, report(0, 0, 70, 0)}; });
  ASSERT_TRUE(svc.ok());
  VtClient client(svc.options());
  std::vector<std::thread> ts;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    ts.emplace_back([&] { (void)vtLookup(client, std::string(64, '2'), kKey); });
  for (auto& t : ts) t.join();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::sort(reqs.begin(), reqs.end(), [](auto& a, auto& b) { return a.at < b.at; });
  for (const auto& r : reqs)
    std::printf("request at %+.3f s\n", std::chrono::duration<double>(r.at - t0).count());
}

}  // namespace
}  // namespace kes
