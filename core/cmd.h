// The one way the program runs other programs: hidden, with a time-out,
// standard output captured. PowerShell always runs without profile,
// non-interactive, with the execution policy bypassed and UTF-8 output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kes {

// Output of a child and its failure (Error::exited with the child's code,
// or the start failure); `err` is empty when the child ended with code 0.
struct CmdResult {
  std::string out;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// Runs `program` with `args`. A child still running at `timeout` is
// terminated and reported as ended with code 1.
CmdResult runCmd(std::chrono::milliseconds timeout, const std::string& program,
                 const std::vector<std::string>& args);

// The six PowerShell arguments that precede every script.
std::vector<std::string> psArgs(std::string_view script);

// Runs a PowerShell script through runCmd.
CmdResult ps(std::chrono::milliseconds timeout, std::string_view script);

// The outer script that asks Windows for an elevated PowerShell running
// `script` and waits for it (this is what raises the UAC prompt).
std::string elevatedScript(std::string_view script);

// Runs `script` elevated; only the error counts (180 s time-out).
Status runElevated(std::string_view script);

// Doubles every character PowerShell takes as a single quote: the
// apostrophe and U+2018, U+2019, U+201A, U+201B.
std::string psDoubleQuotes(std::string_view text);

// `text` as a single-quoted PowerShell literal, safe to splice into a script.
std::string psQuote(std::string_view text);

}  // namespace kes
