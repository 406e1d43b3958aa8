#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/cmd.h"
#include "engine/scanrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/loopback.h"

namespace kes {
namespace {
using namespace std::chrono_literals;

// Zero-pads the number to 64 characters, the length of a hex SHA-256; 5 becomes 63 zeros followed
// by 5.
std::string hexHash(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

// A loopback HTTPS stand-in for the reputation service, with a certificate
// made for 127.0.0.1 by the test.
class FakeService {
 public:
  // answer(batchNumber, hashes) -> (status, body)
  using Answer = std::function<std::pair<int, std::string>(int, const std::vector<std::string>&)>;

  explicit FakeService(Answer answer) : answer_(std::move(answer)) {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    auto r = runCmd(60s, "openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_,
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // If openssl is missing or fails, no server is made and ok() reports false, so each test stops
    // at its ASSERT.
    if (r.err) return;
    svr_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    svr_->Post(kCloudPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<std::string> hashes;
      auto j = parseJson(req.body);
      if (j && j->contains("hashes"))
        for (const auto& h : (*j)["hashes"]) hashes.push_back(h.get<std::string>());
      int n;
      {
        std::lock_guard lk(mu_);
        batches_.push_back(hashes);
        contentTypes_.push_back(req.get_header_value("Content-Type"));
        // Batch numbers count from 1 in arrival order and are taken under the lock, because
        // requests are handled on the server thread.
        n = static_cast<int>(batches_.size());
      }
      auto [status, body] = answer_(n, hashes);
      res.status = status;
      res.set_content(body, "application/json");
    });
    // The port stays 0 if serving fails, which ok() also checks.
    port_ = test::serveOnLoopback(*svr_, thread_);
  }
  ~FakeService() {
    if (svr_) test::stopServing(*svr_, thread_);
  }
  bool ok() const { return svr_ && port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca() const { return cert_; }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard lk(mu_);
    return contentTypes_;
  }

 private:
  test::TempDir dir_;
  std::string cert_, key_;
  Answer answer_;
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::string> contentTypes_;
};

// Every hash is known as "Fam<batch>"; `available` per batch.
std::pair<int, std::string> knownAll(int batch, const std::vector<std::string>& hashes, bool available) {
  Json res = Json::object();
  // Every hash is known under the family Fam<batch>, so a hash's label shows which batch carried
  // it.
  for (const auto& h : hashes) res[h] = {{"known", true}, {"signature", "Fam" + std::to_string(batch)}, {"tags", Json::array()}};
  return {200, dumpJson(Json{{"ok", true}, {"available", available}, {"results", res}})};
}

std::vector<std::string> hashes(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(hexHash(i));
  return v;
}

TEST(CloudLookup, SendsBatchesOfAHundredInOrder) {
  FakeService svc([](int b, const auto& h) { return knownAll(b, h, true); });
  ASSERT_TRUE(svc.ok());
  CloudClient client(svc.url(), svc.ca());
  // 250 hashes make batches of 100, 100 and 50; hash 249 falls in batch 3, hence Fam3.
  auto out = cloudLookup(client, true, hashes(250));
  EXPECT_EQ(out.outcome, "ok");
  auto batches = svc.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[1].front(), hexHash(100));
  EXPECT_EQ(batches[2].back(), hexHash(249));
  EXPECT_EQ(svc.contentTypes()[0], "application/json");
  ASSERT_TRUE(out.table);
  EXPECT_EQ(out.table->size(), 250u);
  EXPECT_EQ(out.table->at(hexHash(249)).Signature, "Fam3");

  EXPECT_EQ(cloudLookup(client, true, {}).outcome, "ok");
  EXPECT_EQ(svc.batches().size(), 3u);  // an empty list sends nothing
}

TEST(CloudLookup, FailureAndOutcomeRules) {
  struct Case {
    const char* name;
    FakeService::Answer answer;
    std::string outcome;
    std::size_t requests;
    std::size_t known;  // answers kept in the table
  };
  // A failed batch stops the lookup: with batch 2 failing, only two requests are made and batch
  // 1's hundred answers are kept. Batch 1 answering available false gives the outcome off, yet all
  // three batches are still sent and kept.
  const std::vector<Case> cases = {
      {"second batch fails", [](int b, const auto& h) {
         return b == 2 ? std::pair<int, std::string>{500, "{}"} : knownAll(b, h, true);
       }, "fail", 2, 100},
      {"second batch not JSON", [](int b, const auto& h) {
         return b == 2 ? std::pair<int, std::string>{200, "<html>"} : knownAll(b, h, true);
       }, "fail", 2, 100},
      {"ok false", [](int, const auto&) {
         return std::pair<int, std::string>{200, R"({"ok":false,"available":true,"results":{}})"};
       }, "fail", 1, 0},
      {"first batch unavailable, later ones fine", [](int b, const auto& h) {
         return knownAll(b, h, b != 1);
       }, "off", 3, 250},
  };
  // Members of the wrong type fail the lookup; they are not a "not known".
  const char* wrongTyped[] = {
      R"({"ok":"true","available":true,"results":{}})",
      R"({"ok":true,"available":1,"results":{}})",
      R"({"ok":true,"available":true,"results":[]})",
      R"({"ok":true,"available":true,"results":{"H":{"known":"yes"}}})",
      R"({"ok":true,"available":true,"results":{"H":{"known":true,"signature":5}}})",
      R"({"ok":true,"available":true,"results":{"H":{"known":true,"tags":"x"}}})",
      R"({"ok":true,"available":true,"results":{"H":{"known":true,"tags":[1]}}})",
      R"({"ok":true,"available":true,"results":{"H":"known"}})",
  };
  for (const char* body : wrongTyped) {
    FakeService svc([body](int b, const auto& h) {
      if (b == 1) return knownAll(b, h, true);
      std::string text = body;
      // Replaces the key H with the batch's first hash so the wrong-typed entry matches a hash
      // that was actually sent.
      if (auto at = text.find("\"H\""); at != std::string::npos) text.replace(at, 3, "\"" + h[0] + "\"");
      return std::pair<int, std::string>{200, text};
    });
    ASSERT_TRUE(svc.ok());
    // 150 hashes: batch 1 succeeds and batch 2 carries the wrong-typed body.
    auto out = cloudLookup(CloudClient(svc.url(), svc.ca()), true, hashes(150));
    EXPECT_EQ(out.outcome, "fail") << body;
    ASSERT_TRUE(out.table) << body;
    EXPECT_EQ(out.table->size(), 100u) << body;  // the first batch only
  }
  for (const auto& c : cases) {
    FakeService svc(c.answer);
    ASSERT_TRUE(svc.ok());
    auto out = cloudLookup(CloudClient(svc.url(), svc.ca()), true, hashes(250));
    EXPECT_EQ(out.outcome, c.outcome) << c.name;
    EXPECT_EQ(svc.batches().size(), c.requests) << c.name;
    ASSERT_TRUE(out.table) << c.name;
    EXPECT_EQ(out.table->size(), c.known) << c.name;

    // The answers before a failure still make findings.
    std::vector<FileResult> rs(2);
    rs[0].SHA256 = hexHash(5);
    rs[1].SHA256 = hexHash(200);
    applyCloud(rs, out.table);
    // Hash 5 is in batch 1 and hash 200 in batch 3, so each gets a finding only if its batch was
    // kept: 100 kept covers the first, and only 250 covers both.
    EXPECT_EQ(rs[0].find("cloud_known") != nullptr, c.known >= 100) << c.name;
    EXPECT_EQ(rs[1].find("cloud_known") != nullptr, c.known == 250) << c.name;
  }
}

TEST(CloudLookup, SwitchOffSendsNothing) {
  FakeService svc([](int b, const auto& h) { return knownAll(b, h, true); });
  ASSERT_TRUE(svc.ok());
  auto out = cloudLookup(CloudClient(svc.url(), svc.ca()), false, hashes(3));
  EXPECT_EQ(out.outcome, "off");
  // Switched off, no table is made, and applyCloud with that missing table adds nothing.
  EXPECT_FALSE(out.table);
  EXPECT_TRUE(svc.batches().empty());
  FileResult r;
  r.SHA256 = hexHash(1);
  applyCloud(r, out.table);
  EXPECT_TRUE(r.Findings.empty());
}

TEST(CloudLookup, CertificatesAreVerified) {
  FakeService svc([](int b, const auto& h) { return knownAll(b, h, true); });
  ASSERT_TRUE(svc.ok());
  // Without the test's certificate the system store does not trust the fake.
  EXPECT_EQ(cloudLookup(CloudClient(svc.url()), true, hashes(1)).outcome, "fail");
  EXPECT_TRUE(svc.batches().empty());
  // The placeholder address and a closed port fail without an answer.
  EXPECT_EQ(cloudLookup(CloudClient("https://hash-reputation.invalid"), true, hashes(1)).outcome, "fail");
  EXPECT_EQ(cloudLookup(CloudClient("http://127.0.0.1:1"), true, hashes(1)).outcome, "fail");
  EXPECT_EQ(cloudLookup(CloudClient("https://127.0.0.1:1", "", 2s), true, hashes(1)).outcome, "fail");
}

TEST(ApplyCloud, LabelsAndFindings) {
  struct Case {
    Cloud c;
    const char* code;  // nullptr: nothing added
    std::string en;
    std::string verdict;
  };
  // The label is the signature when present, else the tags joined by a comma and a space. An entry
  // marked known with neither is reported and suspicious, and one not marked known adds nothing
  // and leaves the verdict clean.
  const std::vector<Case> cases = {
      {{true, "AgentTesla", {"exe"}}, "cloud_known",
       "Known in the MalwareBazaar malware database as AgentTesla", "dangerous"},
      {{true, "", {"trojan", "exe"}}, "cloud_known",
       "Known in the MalwareBazaar malware database as trojan, exe", "dangerous"},
      {{true, "", {}}, "cloud_reported",
       "The file was reported to the MalwareBazaar database, but without an identified malware "
       "family — check it on VirusTotal", "suspicious"},
      {{false, "Ignored", {"x"}}, nullptr, "", "clean"},
  };
  for (const auto& c : cases) {
    FileResult r;
    r.SHA256 = hexHash(7);
    applyCloud(r, CloudTable{{hexHash(7), c.c}});
    EXPECT_EQ(r.Verdict, c.verdict) << c.en;
    if (c.code == nullptr) {
      EXPECT_TRUE(r.Findings.empty());
      continue;
    }
    const Finding* f = r.find(c.code);
    ASSERT_NE(f, nullptr) << c.code;
    EXPECT_EQ(f->En, c.en);
    if (std::string(c.code) == "cloud_known") {
      // The other-language text ends with the same label cloudLabel builds.
      EXPECT_EQ(f->He, "הקובץ מוכר במאגר נוזקות MalwareBazaar כ-" + cloudLabel(c.c));
    }
  }
  FileResult other;
  other.SHA256 = hexHash(8);
  // A table without the file's hash changes nothing.
  applyCloud(other, CloudTable{{hexHash(7), {true, "X", {}}}});
  EXPECT_TRUE(other.Findings.empty());
}

}  // namespace
}  // namespace kes
