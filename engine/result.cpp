#include "engine/result.h"

#include <algorithm>

namespace kes {

int severityWeight(std::string_view sev) {
  if (sev == "critical") return 100;
  if (sev == "high") return 40;
  if (sev == "med") return 15;
  if (sev == "low") return 4;
  return 0;
}

void FileResult::add(Finding f) {
  if (find(f.Code) != nullptr) return;
  Findings.push_back(std::move(f));
}

const Finding* FileResult::find(std::string_view code) const {
  auto it = std::ranges::find(Findings, code, &Finding::Code);
  return it == Findings.end() ? nullptr : &*it;
}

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

Json toJson(const Finding& f) {
  Json j = Json::object();
  j["sev"] = f.Sev;
  j["code"] = f.Code;
  j["he"] = f.He;
  j["en"] = f.En;
  if (f.Line != 0) j["line"] = f.Line;
  if (!f.Text.empty()) j["text"] = f.Text;
  return j;
}

Json toJson(const FileResult& r) {
  Json j = Json::object();
  j["path"] = r.Path;
  j["size"] = r.Size;
  j["sha256"] = r.SHA256;
  j["score"] = r.Score;
  j["verdict"] = r.Verdict;
  if (r.Findings.empty()) {
    j["findings"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& f : r.Findings) list.push_back(toJson(f));
    j["findings"] = std::move(list);
  }
  j["isolated"] = r.Isolated;
  return j;
}

}  // namespace kes
