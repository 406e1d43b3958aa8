// Hand-made PE images for tests: either header form, any sections, an
// import directory by name and by ordinal, and the offsets of every header
// so tests can damage them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kes::test {

struct PeRecipe {
  struct Section {
    std::string Name;
    std::uint32_t Characteristics = 0x60000020;  // code, execute, read
    std::vector<std::uint8_t> Data;
  };
  struct Library {
    std::string Name;
    std::vector<std::string> Functions;
    std::vector<std::uint16_t> Ordinals;
  };
  bool Pe32Plus = true;
  bool OptionalHeader = true;
  std::uint32_t NumberOfRvaAndSizes = 16;
  std::vector<Section> Sections;
  std::vector<Library> Imports;      // placed in an ".idata" section after the others
  std::size_t ImportDirectory = 1;   // which data directory points at them (13: delay-load)
  std::uint32_t CertificateAddress = 0;
  std::uint32_t CertificateSize = 0;
};

// Where the parts of a built image start.
struct PeLayout {
  std::size_t PeSignature = 0;
  std::size_t Coff = 0;
  std::size_t Optional = 0;
  std::size_t SectionTable = 0;
  std::size_t HeadersEnd = 0;       // end of the section table
  std::size_t ImportSection = 0;    // file offset of ".idata", 0 without imports
  std::uint32_t ImportRva = 0;
};

std::vector<std::uint8_t> buildPe(const PeRecipe& recipe, PeLayout* layout = nullptr);

// Little-endian stores for damaging images.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v);
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);

// Deterministic bytes of high entropy.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed = 1);

}  // namespace kes::test

namespace kes::test {

// The most expensive shape known for the PE reader: `sections` executable
// sections (the import section last in the table) whose raw data all point
// at one block of random bytes, and `descriptors` import descriptors that
// share one lookup table of `thunks` entries, each naming the same
// 512-character function. About 2.6 MB for the defaults; a million import
// steps.
std::vector<std::uint8_t> craftedWorstCase(std::uint32_t sections = 60000, std::uint32_t descriptors = 1000,
                                           std::uint32_t thunks = 1000);

}  // namespace kes::test
