// The task list `schtasks /query /fo CSV /v /nh` prints.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "hygiene/autoruns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> names;
  for (const auto& a : kes::parseSchtasksCSV(text))
    if (a.Name.empty() || a.Cmd.empty() || !names.insert(a.Name).second) __builtin_trap();  // listed once
  return 0;
}
