// Small text helpers: ASCII case and white space, base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes {

// Standard base64 with padding.
std::string base64Encode(std::string_view in);
// Nothing when `in` is not standard padded base64.
std::optional<std::string> base64Decode(std::string_view in);

// `s` without ASCII white space (space, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trimSpace(std::string_view s);

// ASCII lower case.
std::string lowerAscii(std::string_view s);

}  // namespace kes
