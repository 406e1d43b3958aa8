// Path names as text: the bytes of any Linux name and the units of any
// Windows name become UTF-8 that JSON keeps and come back exactly; any text
// the page could send converts without harm.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "platform/platform.h"

namespace {

void keptByJson(const std::string& text) {
  auto back = kes::parseJson(kes::dumpJson(kes::Json(text)));
  if (!back || !back->is_string() || back->get<std::string>() != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = kes::platform;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = p::utf8(std::filesystem::path(raw));
  if (p::fsPath(text).native() != raw || p::pathBytesFromText(text) != raw) __builtin_trap();
  keptByJson(text);
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string wtext = p::pathTextFromUtf16(units);
  if (p::pathUtf16FromText(wtext) != units) __builtin_trap();
  keptByJson(wtext);
  (void)p::pathBytesFromText(raw);
  (void)p::pathUtf16FromText(raw);
  return 0;
}
