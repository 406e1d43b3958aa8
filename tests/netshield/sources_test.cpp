// The Windows tools' readings against stand-ins on PATH: the exact scripts,
// and what each answer or failure becomes.
#include "netshield/sources.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace kes::netsrc {
namespace {
using namespace std::chrono_literals;

// A stand-in for one tool: it appends its last argument to "log", prints
// "answer" and exits with the code in "code" (0 when there is none).
struct FakeTool {
  // The script and its control files live here. Declared before path, because path's initializer
  // reads bin's path.
  test::TempDir bin;
  // For the fixture's lifetime PATH holds only this folder, so the tool name resolves to the
  // script.
  test::ScopedEnv path{"PATH", bin.path().string()};
  explicit FakeTool(const std::string& name) {
    // The script reads the answer, sleep and code files on each run, so a test can change the
    // tool's behaviour between calls. It uses absolute /bin paths because PATH holds only the
    // fake.
    test::writeScript(bin.path(), name,
                      "d=\"${0%/*}\"\nfor a in \"$@\"; do last=\"$a\"; done\n"
                      "printf '%s\\n' \"$last\" >> \"$d/log\"\n"
                      "[ -f \"$d/answer\" ] && /bin/cat \"$d/answer\"\n"
                      "[ -f \"$d/sleep\" ] && /bin/sleep \"$(/bin/cat \"$d/sleep\")\"\n"
                      "[ -f \"$d/code\" ] && exit \"$(/bin/cat \"$d/code\")\"\nexit 0\n");
  }
  void answer(const std::string& text) { test::writeText(bin / "answer", text); }
  void fail(int code) { test::writeText(bin / "code", std::to_string(code)); }
  // One line per run, holding the last argument: the script text given to the tool.
  std::string log() { return test::readText(bin / "log"); }
};

std::string psLine(const char* script) {
  // This is the line the fake logs for a script: the UTF-8 output prefix, the script, and printf's
  // newline.
  return std::string("[Console]::OutputEncoding=[Text.Encoding]::UTF8;") + script + "\n";
}

TEST(ToolReadings, EachRunsItsScriptAndParsesTheAnswer) {
  FakeTool tool("powershell");
  // Quoted CSV with CRLF line ends; the numeric fields parse to ints, including RemotePort 0.
  tool.answer("\"LocalAddress\",\"LocalPort\",\"RemoteAddress\",\"RemotePort\",\"State\",\"OwningProcess\"\r\n"
              "\"0.0.0.0\",\"3389\",\"0.0.0.0\",\"0\",\"Listen\",\"1204\"\r\n");
  auto conns = toolConnections(false);
  ASSERT_TRUE(conns);
  EXPECT_EQ(*conns, (std::vector<TCPConn>{{"0.0.0.0", 3389, "0.0.0.0", 0, "Listen", 1204, ""}}));
  // The true flag runs kSynScript, as the log check below shows. Only success is checked here.
  ASSERT_TRUE(toolConnections(true));

  // The text "True" and "False" become bools, keyed by profile name.
  tool.answer("\"Name\",\"Enabled\"\r\n\"Domain\",\"True\"\r\n\"Public\",\"False\"\r\n");
  auto fw = toolFirewall();
  ASSERT_TRUE(fw);
  EXPECT_EQ(*fw, (std::map<std::string, bool>{{"Domain", true}, {"Public", false}}));

  // Spaced JSON with CRLF parses the same as compact JSON.
  tool.answer("{\r\n    \"AMServiceEnabled\":  true,\r\n    \"RealTimeProtectionEnabled\":  false,\r\n"
              "    \"AntivirusSignatureAge\":  3\r\n}\r\n");
  auto def = toolDefender();
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, (DefenderState{true, false, 3}));

  // One interface comes as a bare object.
  tool.answer("{\"InterfaceAlias\":\"Ethernet\",\"ServerAddresses\":[\"1.1.1.2\",\"1.0.0.2\"]}\r\n");
  auto dns = toolDns();
  ASSERT_TRUE(dns);
  EXPECT_EQ(*dns, (std::vector<DNSInfo>{{"Ethernet", {"1.1.1.2", "1.0.0.2"}}}));

  // The port numbers are taken from each rule line and kept as a set.
  tool.answer("Kestrane: block inbound 445\r\nKestrane: block inbound 3389\r\n");
  auto ports = toolBlockedPorts();
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (std::set<int>{445, 3389}));

  // One log line per call, in call order, so each reader ran its own script exactly once.
  EXPECT_EQ(tool.log(), psLine(kTcpScript) + psLine(kSynScript) + psLine(kFirewallScript) +
                            psLine(kDefenderScript) + psLine(kDnsScript) + psLine(kBlockRulesScript));
}

TEST(ToolReadings, AFailedCommandIsAnErrorNotAnEmptyAnswer) {
  FakeTool tool("powershell");
  tool.answer("\"Name\",\"Enabled\"\r\n\"Domain\",\"True\"\r\n");
  // A code file makes every later run exit 1, whatever the answer file holds.
  tool.fail(1);
  // The error carries the exit status text, not an empty result.
  EXPECT_EQ(toolFirewall().error(), "exit status 1");
  EXPECT_FALSE(toolConnections(false));
  EXPECT_FALSE(toolDns());
  EXPECT_FALSE(toolBlockedPorts());
}

TEST(ToolReadings, DefenderNeedsAnObjectWithItsThreeMembers) {
  // Member names match in any case. Refused cases: an array, a quoted bool, a missing member, a
  // fractional age, an age too large (65535 is accepted), plain error text, and no output.
  const std::pair<const char*, std::optional<DefenderState>> cases[] = {
      {R"({"amserviceenabled":false,"REALTIMEPROTECTIONENABLED":true,"AntivirusSignatureAge":65535})",
       DefenderState{false, true, 65535}},
      {R"([{"AMServiceEnabled":true,"RealTimeProtectionEnabled":true,"AntivirusSignatureAge":1}])", std::nullopt},
      {R"({"AMServiceEnabled":"True","RealTimeProtectionEnabled":true,"AntivirusSignatureAge":1})", std::nullopt},
      {R"({"AMServiceEnabled":true,"RealTimeProtectionEnabled":true})", std::nullopt},
      {R"({"AMServiceEnabled":true,"RealTimeProtectionEnabled":true,"AntivirusSignatureAge":1.5})", std::nullopt},
      {R"({"AMServiceEnabled":true,"RealTimeProtectionEnabled":true,"AntivirusSignatureAge":99999999999})",
       std::nullopt},
      {"Get-MpComputerStatus : The term is not recognized", std::nullopt},
      {"", std::nullopt},
  };
  // parseDefenderJSON returns no value on refusal, never a partly filled state.
  for (const auto& [text, want] : cases) EXPECT_EQ(parseDefenderJSON(text), want) << text;
}

TEST(ToolReadings, NetstatCountersAndItsTimeOut) {
  FakeTool tool("netstat");
  // Each count is unicast plus non-unicast: 30 + 5 = 35 received and 40 + 6 = 46 sent.
  tool.answer("Interface Statistics\r\n\r\n                  Received  Sent\r\n\r\n"
              "Bytes  100 200\r\nUnicast packets  30 40\r\nNon-unicast packets  5 6\r\n");
  auto p = toolPackets();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PacketCounts{35, 46, true}));
  // netstat is run with the single argument -e.
  EXPECT_EQ(tool.log(), "-e\n");

  tool.answer("Interface Statistics\r\n");
  // Without the counter lines, the reading fails.
  EXPECT_FALSE(toolPackets());

  // Past its five seconds the command counts as failed.
  test::writeText(tool.bin / "sleep", "30");
  const auto start = std::chrono::steady_clock::now();
  // The 30-second sleep outlasts the time limit, and the killed run reports as exit status 1.
  EXPECT_EQ(toolPackets().error(), "exit status 1");
  // The 20-second bound shows the call returned well before the script's sleep ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace kes::netsrc
