// Small helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/result.h"

namespace kes::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kes-engine-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline void writeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

inline std::vector<std::string> codes(const FileResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Findings) out.push_back(f.Code);
  return out;
}

// The folder of MinGW-built images, or empty when they were not built.
inline std::string fixtureDir() {
#ifdef KES_PE_FIXTURES
  return KES_PE_FIXTURES;
#else
  return {};
#endif
}

}  // namespace kes::test

// Skips the test when the MinGW-built images are not there.
#define KES_REQUIRE_PE_FIXTURES()                                                        \
  do {                                                                                   \
    if (::kes::test::fixtureDir().empty())                                               \
      GTEST_SKIP() << "x86_64-w64-mingw32-gcc, objcopy, openssl or osslsigncode was not " \
                      "found when the build was configured; no real PE fixtures";        \
  } while (0)
