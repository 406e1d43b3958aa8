// The one way a fallible operation reports failure, from the platform layer
// up: std::expected<T, Error>. An Error carries the text the program shows
// or passes on, and, when it stands for a child program that ended with a
// code other than 0, that code as a number, so that callers decide on the
// number rather than by searching the text.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kes {

class Error {
 public:
  Error() = default;
  // A failure described by its text alone (a system message, a refusal).
  Error(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Error(const char* text) : text_(text) {}             // NOLINT

  // A child program that ended with `code` (not 0): "exit status N".
  static Error exited(long long code);
  // A child program ended by signal `sig`: "signal: N".
  static Error signalled(int sig);

  const std::string& text() const { return text_; }
  // The child's exit code, when this failure is one.
  std::optional<long long> exitCode() const { return exitCode_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.exitCode_ == b.exitCode_;
  }
  // Compared with a text, as tests and callers that pass texts on do.
  friend bool operator==(const Error& a, const std::string& text) { return a.text_ == text; }
  friend bool operator==(const Error& a, const char* text) { return a.text_ == text; }

 private:
  std::string text_;
  std::optional<long long> exitCode_;
};

// The result of a fallible operation that gives nothing back but success.
using Status = std::expected<void, Error>;

// The failure side of any std::expected<T, Error>: `return failure("busy");`.
inline std::unexpected<Error> failure(Error e) { return std::unexpected(std::move(e)); }

// The text, for logs and test output.
std::ostream& operator<<(std::ostream& out, const Error& e);

// "exit status N": the text of a child that ended with code N.
std::string exitStatusText(long long code);

}  // namespace kes
