// Path names as text, for both systems: the reversible escape that lets every
// name the file system allows cross JSON and the page and come back exact.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kes::platform {
namespace {

constexpr char32_t kEscapeBase = 0xF700;
constexpr char32_t kEscapeLow = 0xF780, kEscapeHigh = 0xF7FF;

// The length of the well-formed UTF-8 sequence at `s[i]` and its code point;
// 0 when none starts there (overlong forms, surrogates and cut sequences
// included). With `surrogates`, the three-byte form of a lone UTF-16
// surrogate also counts (the generalised UTF-8 that Windows names need).
std::size_t sequenceAt(std::string_view s, std::size_t i, char32_t& cp, bool surrogates = false) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF && !surrogates) return 0;
  return n;
}

void putUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// How many bytes at the start are ASCII: both forms spell them alike, and
// most paths are nothing else, so they are copied without being decoded
// (every look at a file by its path text goes through here).
std::size_t asciiPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string pathTextFromBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = asciiPrefix(bytes);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = sequenceAt(bytes, i, cp);
    if (n > 0 && !(cp >= kEscapeLow && cp <= kEscapeHigh)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // One byte that starts nothing well-formed, or each byte of a real
    // escape-range character, so the two cannot be confused.
    const std::size_t count = n > 0 ? n : 1;
    for (std::size_t k = 0; k < count; ++k) putUtf8(out, kEscapeBase + static_cast<unsigned char>(bytes[i + k]));
    i += count;
  }
  return out;
}

std::string pathBytesFromText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = asciiPrefix(text);
  out.append(text.substr(0, i));
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = sequenceAt(text, i, cp);
    if (n == 0) {
      out += text[i++];  // not made by pathTextFromBytes: kept as it came
      continue;
    }
    if (cp >= kEscapeLow && cp <= kEscapeHigh) {
      out += static_cast<char>(cp - kEscapeBase);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string pathTextFromUtf16(std::u16string_view units) {
  // First the generalised UTF-8 of the units (a lone surrogate as its own
  // three bytes), then the byte escape: those three bytes are not UTF-8.
  std::string wide8;
  wide8.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      putUtf8(wide8, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      putUtf8(wide8, u);
    }
  }
  return pathTextFromBytes(wide8);
}

std::u16string pathUtf16FromText(std::string_view text) {
  const std::string wide8 = pathBytesFromText(text);
  std::u16string out;
  out.reserve(wide8.size());
  for (std::size_t i = 0; i < wide8.size();) {
    char32_t cp = 0;
    const std::size_t n = sequenceAt(wide8, i, cp, true);
    if (n == 0) {
      out += u'\uFFFD';  // a byte no Windows name can hold
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

}  // namespace kes::platform
