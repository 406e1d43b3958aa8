// Single instance: the command line, the access token, the instance file and
// the hand-over to a running instance.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kes {

struct CommandLine {
  bool background = false;  // exactly the first argument after the program name
  std::string scanPath;     // the first "--scan" followed by an argument
};

// `argv` includes the program name. `cwd` makes the scan path absolute.
CommandLine parseCommandLine(const std::vector<std::string>& argv,
                             const std::filesystem::path& cwd);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::expected<std::string, Error> makeToken();

struct InstInfo {
  std::string addr;
  std::string token;
  int pid = 0;
};

std::filesystem::path instPath(const std::filesystem::path& dataDir);
// True for exactly "127.0.0.1:" and a port number (1 to 65535, no sign or
// leading zero): the only address an instance file may name.
bool isLoopbackAddr(std::string_view addr);
// Writes the instance file compact and owner-only; failures are ignored.
void writeInstance(const std::filesystem::path& file, const InstInfo& info);
// Nothing when the file is unreadable, does not decode or names any other
// address than a loopback one (see isLoopbackAddr).
std::optional<InstInfo> readInstance(const std::filesystem::path& file);

// POSTs `body` to http://addr + route with the stored token; true exactly
// when the answer is 200 within `timeout` overall.
bool postToInstance(const InstInfo& info, const std::string& route, const std::string& body,
                    std::chrono::milliseconds timeout);

// True when a running instance answered /api/show (show) or /api/ping.
bool otherInstance(const std::filesystem::path& file, bool show);
// True when a running instance took the path through /api/scanpath.
bool sendScanToInstance(const std::filesystem::path& file, const std::string& path);

}  // namespace kes
