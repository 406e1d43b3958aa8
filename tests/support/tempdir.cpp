/*
 * Gives tests a uniquely named scratch folder that is deleted with its contents, small file read
 * and write helpers, and an environment variable override undone on destruction. ScopedEnv records
 * whether the variable existed before overwriting it.
 */
#include "tests/support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace kes::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // Retries random names until create_directory reports it made a new folder.
  for (;;) {
    path_ = fs::temp_directory_path() / ("kes-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Adds owner rights first so remove_all can clear a folder a test locked; error codes keep the
  // destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path writeScript(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  writeText(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return p;
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  // Copies the value now, since setenv may overwrite getenv's storage.
  if (had_) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // Unsetting keeps a variable that was absent apart from one that was empty.
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace kes::test
