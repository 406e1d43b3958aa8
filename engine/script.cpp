#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <fstream>
#include <memory>
#include <mutex>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/worker.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {

namespace {

constexpr std::array<ScriptRule, 8> kRules = {{
    {"ransom_prep", "critical", "מוחק גיבויי מערכת — התנהגות אופיינית לכופרה",
     "Deletes system backups — typical ransomware behavior",
     R"re((?i)vssadmin(\.exe)?\s+delete\s+shadows|wmic\s+shadowcopy\s+delete|bcdedit.{0,40}recoveryenabled\s+no)re"},
    {"ps_encoded", "high", "פקודת PowerShell מוצפנת (base64)", "Encoded (base64) PowerShell command",
     R"re((?i)powershell[^\n]{0,80}\s-(e|enc|encodedcommand)\s+[a-z0-9+/=]{20,})re"},
    {"ps_download_exec", "high", "מוריד קוד מהרשת ומריץ אותו מיד",
     "Downloads code from the web and runs it immediately",
     R"re((?i)(iex|invoke-expression)\b[^\n]{0,120}(downloadstring|downloadfile|webclient|invoke-webrequest|iwr)|(downloadstring|webclient)[^\n]{0,160}(iex|invoke-expression))re"},
    {"lolbin_download", "high", "משתמש בכלי מערכת רגילים כדי להוריד או להריץ קוד מרחוק",
     "Uses built-in system tools to fetch or run remote code",
     R"re((?i)certutil[^\n]{0,60}-urlcache|bitsadmin[^\n]{0,40}/transfer|mshta(\.exe)?\s+https?://|regsvr32[^\n]{0,60}/i:https?://)re"},
    {"b64_decode", "med", "מפענח טקסט מקודד — ייתכן קוד מוסתר",
     "Decodes encoded text — possibly hidden code", R"re((?i)frombase64string\s*\()re"},
    {"disable_defense", "high", "מנסה לכבות או לעקוף הגנות Windows",
     "Tries to disable or bypass Windows protection",
     R"re((?i)(set-mppreference|add-mppreference)[^\n]{0,60}(disable|exclusion)|netsh\s+advfirewall\s+set[^\n]{0,40}state\s+off)re"},
    {"persistence", "med", "מוסיף את עצמו להפעלה אוטומטית", "Adds itself to automatic startup",
     R"re((?i)currentversion\\run\b[^\n]{0,120}(\.exe|\.vbs|\.bat|\.js)|schtasks[^\n]{0,40}/create)re"},
    {"ps_hidden", "med", "מריץ תהליך מוסתר או פותח חיבור רשת מהסקריפט",
     "Runs a hidden process or opens a web connection from the script",
     R"re((?i)new-object\s+net\.webclient|\bstart-process\b[^\n]{0,60}-windowstyle\s+hidden)re"},
}};

RE2::Options ruleOptions() {
  RE2::Options options;  // UTF-8, "." without line feed
  options.set_log_errors(false);
  return options;
}

// The rules compiled once, shared read-only by every scan: all eight in one
// set, so that content no rule matches is read once rather than eight
// times, and each pattern on its own (for the position of its first
// match), compiled when first needed: few files match any rule.
class CompiledRules {
 public:
  CompiledRules() : all(std::make_unique<RE2::Set>(ruleOptions(), RE2::UNANCHORED)) {
    bool setOk = true;
    for (std::size_t i = 0; i < kRules.size(); ++i)
      setOk = all->Add(kRules[i].Pattern, nullptr) == static_cast<int>(i) && setOk;
    if (!setOk || !all->Compile()) all.reset();
  }
  const RE2& each(std::size_t i) const {
    std::call_once(made_[i], [this, i] { each_[i] = std::make_unique<const RE2>(kRules[i].Pattern, ruleOptions()); });
    return *each_[i];
  }
  std::unique_ptr<RE2::Set> all;

 private:
  mutable std::array<std::once_flag, 8> made_;
  mutable std::array<std::unique_ptr<const RE2>, 8> each_;
};

const CompiledRules& compiledRules() {
  static const CompiledRules rules;
  return rules;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and code points past
// U+10FFFF are not well formed).
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The content as the rules see it. The content is read as UTF-8, where a
// byte that is not part of a well-formed sequence decodes to one U+FFFD.
// RE2 in UTF-8 mode matches no character at all on such a byte, so inside
// [^\n]{0,80} one stray byte of a binary file (a .lnk) would break every
// match; in Latin-1 mode each byte of a valid multi-byte character would
// count as a character of its own. Replacing each stray byte with one
// control byte (0x1A, which like U+FFFD is neither a word character, white
// space nor part of any rule's literal) keeps every byte position, so
// lineOf still reports on the original content.
std::string_view matchView(const std::string& content, std::string& scratch) {
  std::size_t i = 0;
  while (i < content.size()) {
    // Eight ASCII bytes at a time: most scripts are plain ASCII.
    if (i + 8 <= content.size()) {
      std::uint64_t word;
      std::memcpy(&word, content.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = utf8Sequence(content, i);
    if (n == 0) break;
    i += n;
  }
  if (i == content.size()) return content;
  scratch = content;
  while (i < scratch.size()) {
    const std::size_t n = utf8Sequence(scratch, i);
    if (n == 0) {
      scratch[i] = '\x1A';
      ++i;
    } else {
      i += n;
    }
  }
  return scratch;
}

}  // namespace

std::span<const ScriptRule> scriptRules() { return kRules; }

void prepareScriptRules() {
  static std::once_flag once;
  std::call_once(once, [] { (void)spawn([] { (void)compiledRules(); }); });
}

void analyzeScriptContent(FileResult& result, std::string content) {
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    std::string narrow;
    narrow.reserve(content.size() / 2);
    // The low byte of each 16-bit unit; an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < content.size(); i += 2) narrow += content[i];
    content = std::move(narrow);
  }

  std::string scratch;
  const std::string_view text = matchView(content, scratch);
  const auto& rules = compiledRules();
  // Which rules match at all; every rule is tried when the set cannot tell.
  std::array<bool, 8> candidate;
  candidate.fill(true);
  if (rules.all) {
    // Most content matches no rule. Whether any does is asked first: that
    // pass may stop at the first match and keeps no list of them, and reads
    // the content faster than the pass that tells which rules match.
    RE2::Set::ErrorInfo error{};
    if (!rules.all->Match(text, nullptr, &error) && error.kind == RE2::Set::kNoError) return;
    std::vector<int> hits;
    error = {};
    if (rules.all->Match(text, &hits, &error) || error.kind == RE2::Set::kNoError) {
      candidate.fill(false);
      for (int h : hits) candidate[static_cast<std::size_t>(h)] = true;
    }
  }
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    re2::StringPiece match;
    if (!candidate[i] || !rules.each(i).ok() ||
        !rules.each(i).Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1))
      continue;
    const std::size_t before = result.Findings.size();
    const auto& rule = kRules[i];
    result.add({std::string(rule.Sev), std::string(rule.Code), std::string(rule.He),
                std::string(rule.En)});
    if (result.Findings.size() == before) continue;
    auto line = lineOf(content, static_cast<std::size_t>(match.data() - text.data()));
    result.Findings.back().Line = line.Line;
    result.Findings.back().Text = std::move(line.Text);
  }
}

void analyzeScript(FileResult& result, const std::string& path) {
  auto file = platform::InputFile::open(platform::fsPath(path));
  if (!file) return;
  analyzeScript(result, *file);
}

void analyzeScript(FileResult& result, platform::InputFile& file) {
  std::string content;
  // Not cleared before the read: only the bytes read are kept, and
  // clearing a large script costs a pass over it of its own.
  content.resize_and_overwrite(
      static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kScriptReadLimit)),
      [&file](char* data, std::size_t size) {
        auto got = file.readAt(0, std::span(reinterpret_cast<std::uint8_t*>(data), size));
        // A read error ends the reading; what was read is examined.
        return got ? *got : std::size_t{0};
      });
  analyzeScriptContent(result, std::move(content));
}

}  // namespace kes
