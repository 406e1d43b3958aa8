// The page and icon compiled into the executable.
#pragma once
#include <string_view>

namespace kes::ui {
std::string_view indexHtml();
std::string_view iconPng();
}  // namespace kes::ui
