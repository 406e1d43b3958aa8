// The user's own exclusions: folders, files and extensions that scan runs
// and real-time protection pass by. Kept in the settings record; matched
// by the rules of the system the program runs on (Windows: letter case
// ignored, "/" and "\" both separators; Linux: exact, "/" only).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/platform.h"

namespace kes {

struct Exclusions {
  std::vector<std::string> Folders;     // a folder and everything below it
  std::vector<std::string> Files;       // one file by its full path
  std::vector<std::string> Extensions;  // names ending in "." + the extension

  bool empty() const { return Folders.empty() && Files.empty() && Extensions.empty(); }
  bool operator==(const Exclusions&) const = default;
};

// At most this many rules of each kind, each at most this long; more is
// dropped when the record is read.
inline constexpr std::size_t kMaxExclusionRules = 500;
inline constexpr std::size_t kMaxExclusionRuleLength = 4096;

// {"folders":[...],"files":[...],"extensions":[...]}.
Json exclusionsJson(const Exclusions& e);
// Reads that form: lists of texts, each trimmed; empty texts, other types
// and texts past the limits are left out. A value that is not an object
// leaves `out` as it was.
void readExclusions(const Json& value, Exclusions& out);

// Which rule hid a path: its kind ("folder", "file" or "extension") and
// the rule as the user wrote it.
struct ExclusionHit {
  std::string kind;
  std::string rule;
  bool operator==(const ExclusionHit&) const = default;
};

// The rules made ready for matching many paths.
class ExclusionMatcher {
 public:
  explicit ExclusionMatcher(const Exclusions& e, bool windows = platform::kWindows);
  // The first rule that hides `path` (folders, then files, then
  // extensions); nothing when none does. "." and ".." elements and doubled
  // separators are resolved first, in the rules as in the path.
  std::optional<ExclusionHit> match(std::string_view path) const;
  // The same rules without the folder rules that hide `root` itself: a
  // folder the user names for a scan is walked even when it lies inside an
  // excluded one (what lies below it still follows the other rules).
  ExclusionMatcher without(std::string_view root) const;
  bool empty() const { return folders_.empty() && files_.empty() && exts_.empty(); }

 private:
  struct Rule {
    std::vector<std::string> parts;  // the normalised elements
    std::string text;                // as written
  };
  std::vector<std::string> parts(std::string_view path) const;
  bool windows_;
  std::vector<Rule> folders_, files_;
  std::vector<std::pair<std::string, std::string>> exts_;  // ".ext" normalised, as written
};

}  // namespace kes
