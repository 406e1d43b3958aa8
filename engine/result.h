// The judgement of one file: the findings that checks add, and the score
// and verdict recomputed from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kes {

// One observation about a file.
struct Finding {
  std::string Sev;   // "critical", "high", "med", "low" or "info"
  std::string Code;  // stable identifier of the check; at most one per result
  std::string He;
  std::string En;
  int Line = 0;      // 1-based line of a script-rule match; 0 otherwise
  std::string Text;  // the matching line (script rules only)
};

// The judgement of one file, built by scanFile and refined by later steps.
struct FileResult {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
  int Score = 0;
  std::string Verdict = "clean";
  std::vector<Finding> Findings;
  bool Isolated = false;

  // Appends `f` unless a finding with the same code is present (the first
  // finding of a code wins).
  void add(Finding f);
  // Recomputes Score and Verdict from the findings.
  void finish();
  // The finding with `code`, or nullptr.
  const Finding* find(std::string_view code) const;
};

// Weight of a severity word in the score; unknown words weigh 0.
int severityWeight(std::string_view sev);

// JSON forms with the documented keys and order: a finding leaves out
// `line` when 0 and `text` when empty; a result writes `findings` as null
// while it has none.
Json toJson(const Finding& f);
Json toJson(const FileResult& r);
// The findings as a list, null while there are none.
Json findingsJson(const std::vector<Finding>& fs);
// A finding read back from its JSON form; nothing when it is not an object
// or has no code.
std::optional<Finding> findingFromJson(const Json& j);

}  // namespace kes
