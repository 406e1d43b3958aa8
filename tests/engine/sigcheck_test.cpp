/*
 * Tests how a code-signing check changes a scan result. signerName takes the common name from a
 * certificate subject. applySignature adds at most one signed, sig_bad or sig_untrusted finding,
 * lowers excusable findings when valid, and recomputes Score and Verdict. authenticode builds a
 * PowerShell Get-AuthenticodeSignature script, runs it through a command runner with a 20-second
 * timeout and decodes one JSON object. Off Windows, a fixture puts a shell script named powershell
 * first on PATH so the real query and scanFile run end to end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/cmd.h"
#include "engine/scan.h"
#include "engine/sigcheck.h"
#include "tests/engine/test_util.h"

namespace kes {
namespace {

using test::codes;
using test::TempDir;
using namespace std::chrono_literals;

TEST(SignerName, CommonNameForms) {
  struct Case {
    std::string subject, name;
  };
  // A quoted CN keeps its inner comma and loses the quotes, and an unquoted CN ends at the comma.
  // Without CN the trimmed subject is returned, and empty stays empty.
  const Case cases[] = {
      {R"(CN="Acme, Inc.", O="Acme, Inc.", L=Springfield, C=US)", "Acme, Inc."},
      {"CN=Acme Corp, O=Acme Corp, C=US", "Acme Corp"},
      {"O=Acme, C=US ", "O=Acme, C=US"},
      {"  CN=  Spaced Name  , O=x", "Spaced Name"},
      {"CN=Solo", "Solo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(signerName(c.subject), c.name) << c.subject;
}

// Calling finish gives Score and Verdict as a scan would have left them, before applySignature
// sees the result.
FileResult withFindings(std::vector<std::pair<std::string, std::string>> sevCodes) {
  FileResult r;
  for (auto& [sev, code] : sevCodes) r.add({sev, code, "h", "e"});
  r.finish();
  return r;
}

TEST(ApplySignature, Statuses) {
  // Packed, high entropy, with a certificate table: validly signed it is clean.
  auto valid = withFindings({{"med", "packer"}, {"med", "high_entropy"}});
  EXPECT_EQ(valid.Verdict, "suspicious");
  applySignature(valid, "Valid", "Acme, Inc.");
  EXPECT_EQ(codes(valid), (std::vector<std::string>{"packer", "high_entropy", "signed"}));
  EXPECT_EQ(valid.Findings[0].Sev, "info");
  EXPECT_EQ(valid.Findings[2].Sev, "info");
  EXPECT_EQ(valid.Findings[2].He, "חתום דיגיטלית בתוקף ע\"י Acme, Inc. — היכולות שזוהו כנראה לגיטימיות לתוכנה הזו");
  EXPECT_EQ(valid.Findings[2].En, "Validly signed by Acme, Inc. — the capabilities found are likely legitimate for this program");
  EXPECT_EQ(valid.Score, 0);
  EXPECT_EQ(valid.Verdict, "clean");

  // A second check adds no second "signed".
  applySignature(valid, "Valid", "Other");
  EXPECT_EQ(valid.Findings.size(), 3u);

  // Catalog-signed: "unsigned" stays, "packer" is lowered.
  auto catalog = withFindings({{"low", "unsigned"}, {"med", "packer"}});
  applySignature(catalog, "Valid", "");
  EXPECT_EQ(catalog.Score, 4);
  EXPECT_EQ(catalog.Verdict, "clean");
  EXPECT_EQ(catalog.Findings[0].Sev, "low");
  EXPECT_EQ(catalog.Findings[2].En, "Validly signed by  — the capabilities found are likely legitimate for this program");

  // Every excusable code is lowered; script, name and other findings are not.
  auto all = withFindings({{"high", "injection"}, {"med", "keylog"}, {"med", "high_entropy"}, {"med", "packer"},
                           {"low", "wx_section"}, {"med", "downloader"}, {"critical", "mismatch"},
                           {"low", "pe_broken"}, {"high", "double_ext"}, {"critical", "ransom_prep"},
                           {"low", "unsigned"}});
  applySignature(all, "Valid", "X");
  for (const auto& f : all.Findings) {
    const bool kept = f.Code == "double_ext" || f.Code == "ransom_prep" || f.Code == "unsigned";
    EXPECT_EQ(f.Sev == "info", !kept || f.Code == "signed") << f.Code;
  }
  EXPECT_EQ(all.Verdict, "dangerous");

  // HashMismatch appends sig_bad at high severity; packer is not lowered. A high finding weighs 40
  // here: 15 + 40 = 55.
  auto tampered = withFindings({{"med", "packer"}});
  applySignature(tampered, "HashMismatch", "Acme");
  EXPECT_EQ(codes(tampered), (std::vector<std::string>{"packer", "sig_bad"}));
  EXPECT_EQ(tampered.Score, 55);
  EXPECT_EQ(tampered.Findings[1].Sev, "high");

  auto untrusted = withFindings({{"med", "packer"}});
  // sig_untrusted is med, so 15 from packer plus 15 gives 30.
  applySignature(untrusted, "NotTrusted", "Acme");
  ASSERT_EQ(untrusted.Findings.size(), 2u);
  EXPECT_EQ(untrusted.Findings[1].He, "חתום ע\"י Acme אבל החתימה לא מהימנה (תעודה שבוטלה, פגה או לא מוכרת)");
  EXPECT_EQ(untrusted.Findings[1].En, "Signed by Acme but the signature isn't trusted (revoked, expired or unknown certificate)");
  EXPECT_EQ(untrusted.Score, 30);

  auto unknown = withFindings({{"med", "packer"}});
  // Any other status with a signer also gives a med sig_untrusted.
  applySignature(unknown, "UnknownError", "Acme");
  EXPECT_EQ(unknown.find("sig_untrusted")->Sev, "med");

  // No signer: nothing added, but the score is recomputed.
  for (const char* status : {"NotTrusted", "NotSigned", "", "valid"}) {
    auto r = withFindings({{"med", "packer"}});
    r.Score = 99;
    r.Verdict = "dangerous";
    applySignature(r, status, "");
    EXPECT_EQ(codes(r), std::vector<std::string>{"packer"}) << status;
    EXPECT_EQ(r.Score, 15) << status;
    EXPECT_EQ(r.Verdict, "suspicious") << status;
  }
}

TEST(Authenticode, ScriptAndDecoding) {
  // Every single quote in the path, ASCII or typographic, is doubled inside the single-quoted
  // literal, as o'brien and ‘x’ show.
  const std::string path = "C:\\Users\\o'brien\\‘x’.exe";
  EXPECT_EQ(authenticodeScript(path),
            "Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\o''brien\\‘‘x’’.exe' | Select-Object "
            "@{n='Status';e={[string]$_.Status}},@{n='Subject';e={$_.SignerCertificate.Subject}} | "
            "ConvertTo-Json -Compress");

  struct Case {
    CmdResult answer;
    std::optional<SignatureAnswer> want;
  };
  // Key names match in any case and surrounding whitespace is accepted, and a null Subject gives
  // an empty signer. A runner error gives nothing even with output, as do non-JSON text, an array,
  // a numeric status and trailing text.
  const Case cases[] = {
      {{R"({"Status":"Valid","Subject":"CN=\"Acme, Inc.\", O=Acme, C=US"})", std::nullopt},
       SignatureAnswer{"Valid", "Acme, Inc."}},
      {{"\r\n  {\"status\":\"NotTrusted\",\"SUBJECT\":null}\r\n", std::nullopt}, SignatureAnswer{"NotTrusted", ""}},
      {{R"({"Status":"NotSigned","Subject":null})", std::nullopt}, SignatureAnswer{"NotSigned", ""}},
      {{R"({"Status":"Valid"})", std::string("exit status 1")}, std::nullopt},
      {{"", std::string("exec: \"powershell\": executable file not found")}, std::nullopt},
      {{"not json", std::nullopt}, std::nullopt},
      {{"[]", std::nullopt}, std::nullopt},
      {{R"({"Status":5,"Subject":null})", std::nullopt}, std::nullopt},
      {{R"({"Status":"Valid","Subject":null} trailing)", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string script;
    std::chrono::milliseconds timeout{};
    // The runner records the timeout and script it is given, so each case also checks the query
    // sent.
    auto got = authenticode(path, [&](std::chrono::milliseconds t, std::string_view s) {
      timeout = t;
      script = s;
      return c.answer;
    });
    EXPECT_EQ(timeout, 20s);
    EXPECT_EQ(script, authenticodeScript(path));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.answer.out;
    if (got) {
      EXPECT_EQ(got->Status, c.want->Status);
      EXPECT_EQ(got->Signer, c.want->Signer);
    }
  }
}

#ifndef _WIN32
// A fake `powershell` on PATH: it logs its last argument and prints the
// answer in $KES_FAKE_ANSWER (or fails when that is "fail").
class FakePowerShell : public ::testing::Test {
 protected:
  // The shell loop leaves $last set to the final argument, which it logs; an answer of "fail"
  // exits with 3, otherwise the answer is printed. Putting bin first on PATH makes this fake the
  // powershell found.
  void SetUp() override {
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directory(bin);
    log_ = dir_.file("log");
    answer_ = dir_.file("answer");
    std::ofstream(bin + "/powershell")
        << "#!/bin/sh\n"
           "for last; do :; done\n"
           "printf '%s' \"$last\" > '" << log_ << "'\n"
           "[ \"$(cat '" << answer_ << "')\" = fail ] && exit 3\n"
           "cat '" << answer_ << "'\n";
    // owner_all includes execute, which the shell needs to run the fake.
    std::filesystem::permissions(bin + "/powershell", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // An unset PATH is restored as empty by TearDown.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void answer(std::string_view text) { test::writeFile(answer_, text); }
  std::string logged() {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempDir dir_;
  std::string log_, answer_, oldPath_;
};

TEST_F(FakePowerShell, QueryRunsThroughPowerShell) {
  answer(R"({"Status":"NotTrusted","Subject":"CN=\"Evil, Ltd.\", O=Evil"})");
  const std::string path = "/tmp/it's here.exe";
  auto got = authenticode(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "NotTrusted");
  EXPECT_EQ(got->Signer, "Evil, Ltd.");
  // The logged argument is the script prefixed by a statement that sets the console output
  // encoding to UTF-8.
  EXPECT_EQ(logged(), "[Console]::OutputEncoding=[Text.Encoding]::UTF8;" + authenticodeScript(path));

  answer("fail");
  // A failing exit yields no answer.
  EXPECT_FALSE(authenticode(path));
}

TEST_F(FakePowerShell, ScanOfASignedImage) {
  // Skips the test unless the PE fixtures were built.
  KES_REQUIRE_PE_FIXTURES();
  const std::string signedExe = test::fixtureDir() + "/signed.exe";

  // A valid signature lowers the fixture's injection finding to info and makes the file clean.
  answer(R"({"Status":"Valid","Subject":"CN=Kestrane Test, O=\"Test, Inc.\""})");
  auto valid = scanFile(signedExe);
  ASSERT_TRUE(valid && *valid);
  EXPECT_EQ(codes(**valid), (std::vector<std::string>{"injection", "signed"}));
  EXPECT_EQ((**valid).Findings[0].Sev, "info");
  EXPECT_EQ((**valid).Verdict, "clean");
  EXPECT_NE((**valid).Findings[1].En.find("by Kestrane Test —"), std::string::npos);
  // The logged script holds the image path quoted by psQuote.
  EXPECT_NE(logged().find(psQuote(signedExe)), std::string::npos);

  answer(R"({"Status":"HashMismatch","Subject":"CN=Kestrane Test"})");
  auto bad = scanFile(signedExe);
  EXPECT_EQ(codes(**bad), (std::vector<std::string>{"injection", "sig_bad"}));
  // sig_bad adds 40 to injection's 40, giving 80.
  EXPECT_EQ((**bad).Score, 80);
  EXPECT_EQ((**bad).Verdict, "dangerous");

  // No answer leaves the result as the heuristics made it.
  answer("fail");
  auto none = scanFile(signedExe);
  EXPECT_EQ(codes(**none), std::vector<std::string>{"injection"});
  // Without an answer only injection remains, 40 points and suspicious.
  EXPECT_EQ((**none).Score, 40);
  EXPECT_EQ((**none).Verdict, "suspicious");
}
#endif

}  // namespace
}  // namespace kes
