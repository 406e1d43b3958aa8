// The quarantine index as a start reads and reconciles it: a stored copy
// and its record lie beside whatever the index says. Nothing stored may be
// lost: the copy is still there and listed afterwards.
#include "fuzz/statefile.h"
#include "realtime/quarantine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = kes::fuzz::scratch() / "quarantine";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string id = "0123456789abcdef";
  kes::fuzz::put(dir / (id + ".tvq"), reinterpret_cast<const std::uint8_t*>("stored"), 6);
  kes::fuzz::put(dir / "index.json", data, size);
  kes::Quarantine q(dir, nullptr, kes::Clock::now, [](std::string_view) { return kes::Status{}; });
  bool listed = false;
  for (const auto& it : q.qIndex()) listed = listed || it.ID == id;
  if (!listed || !std::filesystem::exists(dir / (id + ".tvq"))) __builtin_trap();
  (void)q.listJson();
  return 0;
}
