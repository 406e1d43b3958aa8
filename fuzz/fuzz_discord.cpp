// The Discord loader classifier over any bytes: it always answers one of
// its three words, the standard line is always clean, and a text that
// classifies clean still does so with a byte-order mark and spaces around it.
#include <cstdint>
#include <string>
#include <string_view>

#include "stealer/discord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kes::LoaderClass c = kes::classifyDiscordIndex(text);
  if (c.status != "clean" && c.status != "mod" && c.status != "injected") __builtin_trap();
  if (c.status == "clean" && !c.detail.empty()) __builtin_trap();
  // (Only one mark is dropped, so a text that has its own is left out.)
  if (c.status == "clean" && !text.starts_with("\xEF\xBB\xBF") &&
      kes::classifyDiscordIndex("\xEF\xBB\xBF \n" + std::string(text) + "\r\n").status != "clean")
    __builtin_trap();
  if (c.status == "mod" && c.detail.empty()) __builtin_trap();
  return 0;
}
