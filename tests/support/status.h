// Test helper: what a Status says, as something gtest compares and prints.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace kes::test {

// Nothing when it succeeded, else the failure's text.
inline std::optional<std::string> failureOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error().text();
}

}  // namespace kes::test
