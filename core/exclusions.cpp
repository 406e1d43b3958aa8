/*
 * Converts exclusion lists to and from JSON and builds a matcher: folder and file rules are split
 * by the same parts() used on tested paths, so matching compares element lists; extensions become
 * suffixes, lowercase on Windows.
 */
#include "core/exclusions.h"

#include "core/text.h"

namespace kes {

namespace {

Json listJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void readList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = findKey(obj, key);
  // A missing or non-array key leaves the list untouched, but any array replaces it, even one that
  // yields no entries.
  if (v == nullptr || !v->is_array()) return;
  out.clear();
  for (const auto& item : *v) {
    // Once the cap is reached, every later entry is skipped.
    if (!item.is_string() || out.size() >= kMaxExclusionRules) continue;
    const std::string_view s = trimSpace(item.get_ref<const std::string&>());
    if (s.empty() || s.size() > kMaxExclusionRuleLength) continue;
    out.emplace_back(s);
  }
}

}  // namespace

Json exclusionsJson(const Exclusions& e) {
  Json j = Json::object();
  j["folders"] = listJson(e.Folders);
  j["files"] = listJson(e.Files);
  j["extensions"] = listJson(e.Extensions);
  return j;
}

void readExclusions(const Json& value, Exclusions& out) {
  if (!value.is_object()) return;
  readList(value, "folders", out.Folders);
  readList(value, "files", out.Files);
  readList(value, "extensions", out.Extensions);
}

std::vector<std::string> ExclusionMatcher::parts(std::string_view path) const {
  std::string p(path);
  // On Windows, case is folded and '/' is turned into '\' before splitting, so "C:/Tools" and
  // "c:\TOOLS" give the same elements.
  if (windows_) {
    p = lowerAscii(p);
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  const char sep = windows_ ? '\\' : '/';
  std::vector<std::string> out;
  // The root: none (relative), one separator, or two on Windows (a share).
  std::size_t i = 0;
  while (i < p.size() && p[i] == sep) ++i;
  // On Windows, "//srv" keeps a two-separator root, and three or more leading separators still
  // give two; on Linux any number of them gives one.
  if (i > 0) out.push_back(windows_ && i >= 2 ? std::string(2, sep) : std::string(1, sep));
  const std::size_t fixed = out.size();
  while (i < p.size()) {
    std::size_t end = p.find(sep, i);
    if (end == std::string::npos) end = p.size();
    std::string_view el(p.data() + i, end - i);
    // ".." drops the previous element but never the root, so "/a/../../b" gives "/" and "b".
    if (el == "..") {
      if (out.size() > fixed) out.pop_back();
    } else if (!el.empty() && el != ".") {
      out.emplace_back(el);
    }
    i = end + 1;
  }
  return out;
}

ExclusionMatcher::ExclusionMatcher(const Exclusions& e, bool windows) : windows_(windows) {
  for (const auto& f : e.Folders)
    if (auto p = parts(f); !p.empty()) folders_.push_back({std::move(p), f});
  for (const auto& f : e.Files)
    if (auto p = parts(f); !p.empty()) files_.push_back({std::move(p), f});
  for (const auto& x : e.Extensions) {
    std::string_view v = trimSpace(x);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (v.empty()) continue;
    exts_.emplace_back("." + (windows_ ? lowerAscii(v) : std::string(v)), x);
  }
}

std::optional<ExclusionHit> ExclusionMatcher::match(std::string_view path) const {
  if (empty()) return std::nullopt;
  const std::vector<std::string> p = parts(path);
  // Element by element, so the folder C:\Tools does not hide C:\Tools2.
  for (const auto& r : folders_) {
    if (r.parts.size() > p.size()) continue;
    if (std::equal(r.parts.begin(), r.parts.end(), p.begin())) return ExclusionHit{"folder", r.text};
  }
  for (const auto& r : files_)
    if (r.parts == p) return ExclusionHit{"file", r.text};
  if (!p.empty()) {
    const std::string& name = p.back();
    for (const auto& [ext, text] : exts_)
      if (name.size() > ext.size() && name.ends_with(ext)) return ExclusionHit{"extension", text};
  }
  return std::nullopt;
}

ExclusionMatcher ExclusionMatcher::without(std::string_view root) const {
  ExclusionMatcher m = *this;
  const std::vector<std::string> p = parts(root);
  // Only folder rules equal to root or to one of its ancestors are removed; rules for folders
  // below root stay.
  std::erase_if(m.folders_, [&p](const Rule& r) {
    return r.parts.size() <= p.size() && std::equal(r.parts.begin(), r.parts.end(), p.begin());
  });
  return m;
}

}  // namespace kes
