// Writes the PE seed corpus: images of both header forms with imports by
// name and by ordinal, a packed and signed-looking one, and the crafted
// worst case in a small size. Usage: kes_fuzz_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/engine/pe_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: kes_fuzz_seeds <folder>\n"), 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using kes::test::PeRecipe;
  int n = 0;
  auto save = [&](const std::vector<std::uint8_t>& b) {
    std::ofstream out(dir / ("seed" + std::to_string(n++) + ".exe"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  for (bool plus : {true, false}) {
    save(kes::test::buildPe({.Pe32Plus = plus,
                             .Sections = {{".text", 0x60000020, std::vector<std::uint8_t>(600, 0x90)}},
                             .Imports = {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread"}, {7}},
                                         {"USER32.dll", {"GetAsyncKeyState", "SetWindowsHookExW"}}}}));
    save(kes::test::buildPe({.Pe32Plus = plus,
                             .Sections = {{"UPX0", 0xE0000020, kes::test::randomBytes(2048)}},
                             .CertificateAddress = 0x400,
                             .CertificateSize = 8}));
  }
  save(kes::test::buildPe({.OptionalHeader = false, .Sections = {{".data", 0xC0000040, {1, 2, 3}}}}));
  save(kes::test::craftedWorstCase(6, 3, 4));
  return 0;
}
