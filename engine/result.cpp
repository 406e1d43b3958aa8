/*
 * Scores a file's findings into a verdict and encodes findings and results as JSON through field
 * tables. FileResult::add keeps one finding per code, finish turns their weights into Score and
 * Verdict, and the encoders read those fields, so finish must run after the last add.
 */
#include "engine/result.h"

#include <algorithm>

namespace kes {

// Matching is exact: an unknown severity, or one spelled "High", weighs 0.
int severityWeight(std::string_view sev) {
  if (sev == "critical") return 100;
  if (sev == "high") return 40;
  if (sev == "med") return 15;
  if (sev == "low") return 4;
  return 0;
}

void FileResult::add(Finding f) {
  // A later finding with a known code is dropped, so the first one's severity counts, once.
  if (find(f.Code) != nullptr) return;
  Findings.push_back(std::move(f));
}

const Finding* FileResult::find(std::string_view code) const {
  auto it = std::ranges::find(Findings, code, &Finding::Code);
  return it == Findings.end() ? nullptr : &*it;
}

// Two high findings sum to 80: dangerous, score 80. One high and one med sum to 55: suspicious.
// Three critical sum to 300: dangerous, score 100.
void FileResult::finish() {
  int sum = 0;
  bool critical = false;
  for (const auto& f : Findings) {
    sum += severityWeight(f.Sev);
    critical = critical || f.Sev == "critical";
  }
  // The verdict is decided on the uncapped sum.
  if (critical || sum >= 60) {
    Verdict = "dangerous";
  } else if (sum >= 15) {
    Verdict = "suspicious";
  } else {
    Verdict = "clean";
  }
  Score = std::min(sum, 100);
}

namespace {

// A finding's fields in answer order; the line and text only where a
// script rule set them.
constexpr auto kFindingFields = std::tuple{
    field("sev", &Finding::Sev), field("code", &Finding::Code), field("he", &Finding::He),
    field("en", &Finding::En),   field("line", &Finding::Line, Omit::whenEmpty),
    field("text", &Finding::Text, Omit::whenEmpty),
};

constexpr auto kResultFields = std::tuple{
    field("path", &FileResult::Path),       field("size", &FileResult::Size),
    field("sha256", &FileResult::SHA256),   field("score", &FileResult::Score),
    field("verdict", &FileResult::Verdict), field("findings", &FileResult::Findings, findingsJson),
    field("isolated", &FileResult::Isolated),
};

}  // namespace

Json toJson(const Finding& f) { return encodeFields(f, kFindingFields); }

Json findingsJson(const std::vector<Finding>& fs) {
  // An empty list encodes as null rather than an empty array.
  if (fs.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& f : fs) list.push_back(toJson(f));
  return list;
}

std::optional<Finding> findingFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Finding f;
  decodeFields(j, f, kFindingFields);
  // A finding without a code is refused, since add and find key on Code.
  if (f.Code.empty()) return std::nullopt;
  return f;
}

Json toJson(const FileResult& r) { return encodeFields(r, kResultFields); }

}  // namespace kes
