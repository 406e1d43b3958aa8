// scancache.json as the program reads it at start-up: whatever it holds,
// the store stays within its limit, a result stored after it is the last
// one dropped, and what is written reads back the same.
#include "engine/scancache.h"
#include "fuzz/statefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = kes::fuzz::scratch() / "scancache";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "scancache.json";
  kes::fuzz::put(file, data, size);
  constexpr std::size_t kLimit = 8;
  kes::ScanCache c(file, "fuzz", kLimit);
  c.load();
  if (c.size() > kLimit) __builtin_trap();

  const kes::platform::FileIdentity id{4, 5, 6, 7};
  kes::FileResult r;
  r.SHA256 = std::string(64, 'a');
  r.Verdict = "clean";
  c.store("/fuzz/new", id, r);
  if (c.size() > kLimit || !c.lookup("/fuzz/new", id)) __builtin_trap();
  if (!c.save()) return 0;

  kes::ScanCache again(file, "fuzz", kLimit);
  again.load();
  if (again.size() != c.size() || !again.lookup("/fuzz/new", id)) __builtin_trap();
  return 0;
}
