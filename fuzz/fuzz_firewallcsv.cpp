// The firewall profiles' CSV, read with every row as long as the first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/csv.h"
#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kes::parseFirewallCSV(text);
  if (auto records = kes::csv::read(text, kes::csv::Rows::SameLength)) {
    for (const auto& r : *records)
      if (r.size() != records->front().size()) __builtin_trap();
  }
  return 0;
}
