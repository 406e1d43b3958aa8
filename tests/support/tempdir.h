// Test helpers: a temporary folder removed at the end, and small fake tools.
#pragma once

#include <filesystem>
#include <string>

namespace kes::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes an executable shell script `dir/name` with `body` after the #! line.
std::filesystem::path writeScript(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& body);

// Writes `text` to `file`, creating its folder.
void writeText(const std::filesystem::path& file, const std::string& text);

// The whole file, or empty text.
std::string readText(const std::filesystem::path& file);

// Sets an environment variable for the rest of the test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace kes::test
