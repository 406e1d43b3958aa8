// The PE reader and the image checks over any bytes.
#include <cstddef>
#include <cstdint>

#include "engine/pe.h"
#include "engine/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  kes::pe::MemorySource src(bytes);
  kes::FileResult r;
  kes::analyzePE(r, src);
  // The full walk too, which keeps every name.
  kes::pe::Reader reader(src);
  if (auto img = kes::pe::parseImage(reader)) {
    (void)kes::pe::readImports(reader, *img);
    for (const auto& s : img->Sections) (void)img->rvaToOffset(s.VirtualAddress);
  }
  return 0;
}
