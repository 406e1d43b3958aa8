// The connection table's CSV, read with rows of any length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "core/csv.h"
#include "netshield/netparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rows = kes::parseTCPCSV(text);
  // One row for every record after the header, none when the read fails.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto records = kes::csv::read(kes::trimSpace(text), kes::csv::Rows::AnyLength);
  const std::size_t want = records && records->size() >= 2 ? records->size() - 1 : 0;
  if (rows.size() != want) __builtin_trap();
  return 0;
}
