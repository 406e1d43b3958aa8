// instance.json as a second start reads it.
#include "app/instance.h"
#include "fuzz/statefile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = kes::fuzz::scratch() / "instance.json";
  kes::fuzz::put(file, data, size);
  (void)kes::readInstance(file);
  return 0;
}
