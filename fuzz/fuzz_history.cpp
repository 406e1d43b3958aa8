// history.json as the program reads it at start-up.
#include "engine/history.h"
#include "fuzz/statefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = kes::fuzz::scratch() / "history";
  // Cleared for each input, so nothing written by an earlier run is read.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  kes::fuzz::put(dir / "history.json", data, size);
  kes::History h(dir / "history.json");
  h.load();
  // Whatever the file holds, load must keep the history within kMax entries.
  if (h.snapshot().size() > kes::History::kMax) __builtin_trap();
  return 0;
}
