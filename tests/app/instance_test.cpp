/*
 * Tests command-line parsing, token creation, and the instance file that lets a second launch hand
 * over to a running one. For that file it checks the format and permissions, which addresses are
 * dialled, and how quickly a hand-over gives up. The last test starts a real HttpServer whose show
 * route answers late.
 */
#include "app/instance.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/api.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CommandLine, Switches) {
  const fs::path cwd = "/home/u/work";
  struct Case {
    std::vector<std::string> argv;
    bool background;
    std::string scan;
  };
  // In these cases --background counts only right after the program name. --scan with nothing
  // after it gives no path. A relative path is joined to cwd and normalised, dropping ".." and the
  // trailing slash. Outer quotes are stripped while the inner backslash stays, and the first
  // --scan wins.
  const std::vector<Case> cases = {
      {{"prog"}, false, ""},
      {{"prog", "--background"}, true, ""},
      {{"prog", "x", "--background"}, false, ""},
      {{"prog", "--scan"}, false, ""},
      {{"prog", "--scan", "--background"}, false, "/home/u/work/--background"},
      {{"prog", "--background", "--scan", "a/../b/"}, true, "/home/u/work/b"},
      {{"prog", "--scan", "\"/tmp/my dir\\\"\""}, false, "/tmp/my dir\\"},
      {{"prog", "--scan", "/a", "--scan", "/b"}, false, "/a"},
      {{"prog", "--scan", "/"}, false, "/"},
      // An empty path, or one that is empty once its quotes are gone, is
      // the current folder.
      {{"prog", "--scan", ""}, false, "/home/u/work"},
      {{"prog", "--scan", "\"\""}, false, "/home/u/work"},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.argv, cwd);
    EXPECT_EQ(cl.background, c.background);
    EXPECT_EQ(cl.scanPath, c.scan);
  }
  // The program name itself takes part in the search.
  EXPECT_EQ(parseCommandLine({"--scan", "/x"}, cwd).scanPath, "/x");
}

TEST(Token, Is32LowerHex) {
  auto a = makeToken(), b = makeToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Checks length and lower-case hex digits; two calls are expected to differ.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(InstanceFile, WrittenCompactOwnerOnlyAndReadBack) {
  test::TempDir d;
  fs::path f = instPath(d.path());
  writeInstance(f, {"127.0.0.1:4242", "tok", 77});
  EXPECT_EQ(test::readText(f), R"({"addr":"127.0.0.1:4242","token":"tok","pid":77})");
  // Only owner read and write remain, that is 0600.
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto info = readInstance(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->addr, "127.0.0.1:4242");
  for (std::string bad : {"", "{", "[]", "\xff\xfe"}) {
    test::writeText(f, bad);
    // Content that does not decode means no other instance.
    EXPECT_FALSE(otherInstance(f, false)) << bad;
  }
  test::writeText(f, R"({"addr":"","token":"t"})");
  // An empty address is not dialled either.
  EXPECT_FALSE(otherInstance(f, true));
  EXPECT_FALSE(otherInstance(d / "missing.json", true));
}

TEST(InstanceFile, OnlyALoopbackAddressWithAPortNumberIsDialled) {
  test::TempDir d;
  fs::path f = instPath(d.path());
  const std::vector<std::string> stale = {
      "127.0.0.1:" + std::string(20000, '9'),
      "127.0.0.1:" + std::string(20000, '['),
      std::string(20000, 'a'),
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:080",
      "127.0.0.1:65536",
      "127.0.0.1:+80",
      "127.0.0.1:80/x",
      "127.0.0.1:80 ",
      "localhost:80",
      "[::1]:80",
      "127.0.0.2:80",
      "user@127.0.0.1:80",
  };
  for (const auto& addr : stale) {
    writeInstance(f, {addr, "t", 1});
    EXPECT_FALSE(readInstance(f)) << addr.substr(0, 40);
    EXPECT_FALSE(otherInstance(f, false)) << addr.substr(0, 40);
    EXPECT_FALSE(sendScanToInstance(f, "/x")) << addr.substr(0, 40);
  }
  // Both ends of the port range are accepted.
  for (std::string ok : {"127.0.0.1:1", "127.0.0.1:4242", "127.0.0.1:65535"}) {
    writeInstance(f, {ok, "t", 1});
    auto info = readInstance(f);
    ASSERT_TRUE(info) << ok;
    EXPECT_EQ(info->addr, ok);
  }
}

TEST(InstanceFile, HandOverFailsFastOnAStaleAddressAndInTimeOnASilentOne) {
  test::TempDir d;
  fs::path f = instPath(d.path());
  // Nothing listens on port 1: the connection is refused at once.
  writeInstance(f, {"127.0.0.1:1", "t", 1});
  auto t0 = std::chrono::steady_clock::now();
  // A refused connection returns false in under a second.
  EXPECT_FALSE(otherInstance(f, true));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A server that takes the request and never answers in time.
  Activity a(Clock::now());
  Api api("tok", a);
  // Sleeps 4 s, longer than the hand-over is willing to wait.
  api.route("/api/show", [](Call& c) {
    std::this_thread::sleep_for(4s);
    okErr(c.res, Status{});
  });
  api.route("/api/ping", [](Call& c) { okErr(c.res, Status{}); });
  HttpServer s(api);
  int port = *s.listen();
  std::thread serving([&] { s.serve(); });
  writeInstance(f, {"127.0.0.1:" + std::to_string(port), "tok", 1});
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(otherInstance(f, true));
  auto took = std::chrono::steady_clock::now() - t0;
  // The show request gives up after about 2 s, accepted here anywhere from 1.9 s to under 3.5 s.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  // With false, the same server is reported as another running instance.
  EXPECT_TRUE(otherInstance(f, false));
  s.stop();
  serving.join();
}

}  // namespace kes
