/*
 * Exercises platform::httpsPost against a loopback TLS server that each test builds through
 * TlsServer. The fixture makes a self-signed certificate with openssl, serves an echo route and a
 * slowly chunked route, and passes the certificate path to callers as the CA. The tests cover a
 * successful post, refusal without that CA, a deadline over the whole request, and rejection of
 * malformed or non-https addresses.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/support/loopback.h"

namespace kes {
namespace {
using namespace std::chrono;
using namespace std::chrono_literals;

// A loopback HTTPS server with a certificate made for 127.0.0.1, whose
// "/slow" answer sends one byte of body every 200 ms for about 6 s.
class TlsServer {
 public:
  TlsServer() {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    auto r = platform::runHidden(
        "openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_, "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        60s);
    if (r.err) return;
    svr_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    svr_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    // Each of up to 30 one-byte writes is followed by a 200 ms sleep, about 6 s in all. A failed
    // sink.write ends the drip early, and so does stopping_ being set, so the destructor does not
    // wait out the whole answer.
    svr_->Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 30 && !stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(200ms);
        }
        sink.done();
        return true;
      });
    });
    port_ = test::serveOnLoopback(*svr_, thread_);
  }
  ~TlsServer() {
    // This is set before the server stops so that a /slow provider still running sees it and
    // returns.
    stopping_ = true;
    if (svr_) test::stopServing(*svr_, thread_);
  }
  bool ok() const { return svr_ && port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca() const { return cert_; }

 private:
  test::TempDir dir_;
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

TEST(Https, PostsAndReadsTheAnswer) {
  TlsServer s;
  ASSERT_TRUE(s.ok());
  auto r = platform::httpsPost(s.url("/echo"), R"({"a":1})", "application/json", 10s, s.ca());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(application/json|{"a":1})");
}

TEST(Https, RefusesACertificateOutsideTheTrust) {
  TlsServer s;
  ASSERT_TRUE(s.ok());
  // The system's trust does not hold the test's own certificate.
  auto r = platform::httpsPost(s.url("/echo"), "{}", "application/json", 10s);
  EXPECT_FALSE(r);
}

TEST(Https, OneDeadlineOverADrippedAnswer) {
  TlsServer s;
  ASSERT_TRUE(s.ok());
  // Every byte arrives well inside the per-read limit; only a deadline over
  // the whole request ends it before the ~6 s the answer takes.
  const auto start = steady_clock::now();
  auto r = platform::httpsPost(s.url("/slow"), "{}", "application/json", 1s, s.ca());
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The error text is compared exactly, so the deadline path must report "timed out" and not some
  // read error.
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_LT(took, 3500ms);
  EXPECT_GE(took, 900ms);
}


// Each address breaks a different rule: plain http, no host, an empty port, a port above 65535, a
// non-digit port, an unclosed IPv6 bracket, and user info before the host.
TEST(Https, RefusesAddressesThatAreNotHttps) {
  for (const std::string url :
       {"http://127.0.0.1:1/x", "https://", "https://127.0.0.1:/x", "https://127.0.0.1:99999",
        "https://127.0.0.1:8x", "https://[::1", "https://user@127.0.0.1/"}) {
    auto r = platform::httpsPost(url, "{}", "application/json", 1s);
    EXPECT_FALSE(r) << url;
  }
}

}  // namespace
}  // namespace kes
