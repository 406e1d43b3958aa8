/*
 * Checks how FileResult turns findings into a score and a verdict, how it treats repeated codes,
 * and how toJson lays out a result. finish() is called after every change because the score and
 * verdict are computed there, not by add.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "engine/result.h"

namespace kes {
namespace {

// Makes a finding with the given severity and code and placeholder texts. The scoring test gives
// each call its own code so that no finding is dropped as a duplicate.
Finding f(std::string sev, std::string code) { return {std::move(sev), std::move(code), "he", "en"}; }

TEST(FileResult, ScoreAndVerdictFromSeverities) {
  struct Case {
    std::vector<std::string> sevs;
    int score;
    const char* verdict;
  };
  // The cases imply these weights: low 4, med 15, high 40, critical 100, and 0 for info or an
  // unknown severity, with the sum capped at 100. Suspicious starts at 15 and dangerous at 60. For
  // example, 40+15+4 = 59 stays suspicious, and one more low brings it to 63.
  const Case cases[] = {
      {{}, 0, "clean"},
      {{"low"}, 4, "clean"},
      {{"low", "med"}, 19, "suspicious"},
      {{"high", "med", "low"}, 59, "suspicious"},
      {{"high", "med", "low", "low"}, 63, "dangerous"},
      {{"critical"}, 100, "dangerous"},
      {{"high", "high", "high"}, 100, "dangerous"},  // 120 capped
      {{"med"}, 15, "suspicious"},
      {{"low", "low", "low", "info"}, 12, "clean"},
      {{"high", "low", "low", "low", "low", "low"}, 60, "dangerous"},  // exactly 60
      {{"bogus", "low"}, 4, "clean"},
  };
  for (const auto& c : cases) {
    FileResult r;
    int i = 0;
    for (const auto& s : c.sevs) r.add(f(s, "c" + std::to_string(i++)));
    r.finish();
    EXPECT_EQ(r.Score, c.score) << testing::PrintToString(c.sevs);
    EXPECT_EQ(r.Verdict, c.verdict) << testing::PrintToString(c.sevs);
  }
}

TEST(FileResult, FirstFindingOfACodeWins) {
  FileResult r;
  // A second finding with the same code is dropped whole, even when its severity is higher, so the
  // critical one never counts.
  r.add({"low", "unsigned", "a", "b"});
  r.add({"critical", "unsigned", "x", "y"});
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(r.Findings[0].Sev, "low");
  EXPECT_EQ(r.Findings[0].He, "a");
  r.finish();
  EXPECT_EQ(r.Verdict, "clean");
}

TEST(FileResult, LoweredCriticalNoLongerForcesDangerous) {
  FileResult r;
  r.add(f("critical", "mismatch"));
  r.finish();
  EXPECT_EQ(r.Verdict, "dangerous");
  // finish recomputes from the current severities, so editing a finding and calling it again
  // changes the verdict.
  r.Findings[0].Sev = "info";
  r.finish();
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(r.Verdict, "clean");
}

TEST(FileResult, JsonKeysOrderAndOmissions) {
  FileResult r;
  r.Path = "C:\\x\\a.bat";
  r.Size = 42;
  r.SHA256 = std::string(64, 'a');
  r.finish();
  // With no findings the array is written as null, not as an empty list. The line and text keys
  // appear only for findings that set them.
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"path":"C:\\x\\a.bat","size":42,"sha256":")" + std::string(64, 'a') +
                R"(","score":0,"verdict":"clean","findings":null,"isolated":false})");

  r.add({"low", "unsigned", "ה", "e"});
  Finding script{"critical", "ransom_prep", "ה", "e", 3, "vssadmin delete shadows"};
  r.add(script);
  r.finish();
  r.Isolated = true;
  EXPECT_EQ(dumpJson(toJson(r)),
            R"({"path":"C:\\x\\a.bat","size":42,"sha256":")" + std::string(64, 'a') +
                R"(","score":100,"verdict":"dangerous","findings":[)"
                R"({"sev":"low","code":"unsigned","he":"ה","en":"e"},)"
                R"({"sev":"critical","code":"ransom_prep","he":"ה","en":"e","line":3,)"
                R"("text":"vssadmin delete shadows"}],"isolated":true})");
}

}  // namespace
}  // namespace kes
