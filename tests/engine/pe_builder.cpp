/*
 * Builds little-endian PE images in memory for tests. buildPe lays out the headers at fixed
 * offsets, places the recipe's sections one after another, and appends an import section whose
 * bytes are generated once its RVA is known, reporting each header's offset through PeLayout.
 * craftedWorstCase writes one fixed PE32+ shape directly, with many sections sharing one random
 * block and many import descriptors sharing one lookup table. randomBytes supplies repeatable
 * high-entropy data from a seeded generator.
 */
#include "tests/engine/pe_builder.h"

#include <algorithm>
#include <random>

namespace kes::test {

namespace {

// File alignment is used only to round up the headers. Section raw data is packed with no padding.
constexpr std::uint32_t kFileAlign = 0x200;
constexpr std::uint32_t kSectionAlign = 0x1000;

// Rounds up to a multiple of a, for example alignUp(0x170, 0x200) = 0x200 and alignUp(0x200,
// 0x200) = 0x200. Zero stays zero.
std::uint32_t alignUp(std::size_t v, std::uint32_t a) {
  return static_cast<std::uint32_t>((v + a - 1) / a * a);
}

// The low 32 bits go first, which keeps the value little-endian.
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The import section's bytes for a section placed at `rva`.
std::vector<std::uint8_t> importData(const PeRecipe& recipe, std::uint32_t rva) {
  // Thunks are 8 bytes in PE32+ and 4 in PE32.
  const std::size_t width = recipe.Pe32Plus ? 8 : 4;
  // The descriptor array sits at the start of the section, 20 bytes each, followed by one all-zero
  // terminating descriptor.
  std::vector<std::uint8_t> d((recipe.Imports.size() + 1) * 20, 0);
  for (std::size_t i = 0; i < recipe.Imports.size(); ++i) {
    const auto& lib = recipe.Imports[i];
    const std::size_t count = lib.Functions.size() + lib.Ordinals.size();
    const std::size_t ilt = d.size();
    // The lookup table and the address table each hold count + 1 slots, and the zero last slot
    // ends each one.
    d.resize(d.size() + (count + 1) * width, 0);
    const std::size_t iat = d.size();
    d.resize(d.size() + (count + 1) * width, 0);
    const std::size_t name = d.size();
    d.insert(d.end(), lib.Name.begin(), lib.Name.end());
    d.push_back(0);
    std::size_t slot = 0;
    // Writes the same thunk value into both tables at the current slot, then moves to the next
    // slot.
    auto setThunk = [&](std::uint64_t v) {
      for (std::size_t table : {ilt, iat}) {
        if (width == 8) put64(d, table + slot * 8, v);
        else put32(d, table + slot * 4, static_cast<std::uint32_t>(v));
      }
      ++slot;
    };
    for (const auto& fn : lib.Functions) {
      // Pads to an even offset, then writes a zero two-byte hint followed by the NUL-terminated
      // function name.
      if (d.size() % 2) d.push_back(0);
      const std::size_t hint = d.size();
      d.push_back(0);
      d.push_back(0);
      d.insert(d.end(), fn.begin(), fn.end());
      d.push_back(0);
      // A by-name thunk holds the RVA of its hint/name entry, which is the section RVA plus the
      // offset inside the section.
      setThunk(rva + hint);
    }
    // Ordinal thunks follow the named ones and set the top bit of the thunk width, bit 63 or bit
    // 31, to mark import by ordinal.
    for (auto ord : lib.Ordinals)
      setThunk((recipe.Pe32Plus ? (std::uint64_t{1} << 63) : 0x80000000u) | ord);
    // Only the lookup table, name and address table fields (offsets 0, 12, 16) are filled; offsets
    // 4 and 8 stay zero.
    put32(d, i * 20 + 0, static_cast<std::uint32_t>(rva + ilt));
    put32(d, i * 20 + 12, static_cast<std::uint32_t>(rva + name));
    put32(d, i * 20 + 16, static_cast<std::uint32_t>(rva + iat));
  }
  return d;
}

}  // namespace

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  // at() throws std::out_of_range instead of writing past the buffer.
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  // Keeps the top eight bits of each 32-bit output.
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() >> 24);
  return out;
}

std::vector<std::uint8_t> buildPe(const PeRecipe& recipe, PeLayout* layout) {
  PeLayout l;
  std::vector<PeRecipe::Section> sections = recipe.Sections;
  const bool withImports = !recipe.Imports.empty();
  // The import section is added to a local copy, always last, so its RVA follows every recipe
  // section.
  if (withImports) sections.push_back({".idata", 0xC0000040, {}});

  // The optional header's fixed part is 112 bytes (PE32+) or 96 (PE32), plus 8 per data directory.
  // For example, PE32+ with 16 directories gives 240, and no optional header gives 0.
  const std::size_t optSize =
      recipe.OptionalHeader ? (recipe.Pe32Plus ? 112u : 96u) + 8u * recipe.NumberOfRvaAndSizes : 0u;
  // The signature directly follows the 64-byte DOS header, and e_lfanew at 0x3C points to it.
  l.PeSignature = 0x40;
  l.Coff = l.PeSignature + 4;
  l.Optional = l.Coff + 20;
  l.SectionTable = l.Optional + optSize;
  // Worked example: 0x40 + 4 + 20 + 240 puts the table at 0x148. One section ends it at 0x170,
  // which rounds up to 0x200 for the headers.
  l.HeadersEnd = l.SectionTable + 40 * sections.size();
  const std::uint32_t headers = alignUp(l.HeadersEnd, kFileAlign);

  // Place every section, then fill in the import data now that its RVA is known.
  std::vector<std::uint32_t> rva(sections.size()), raw(sections.size());
  std::uint32_t nextRva = kSectionAlign, nextRaw = headers;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    rva[i] = nextRva;
    raw[i] = nextRaw;
    // Only the last section, the import section, has its bytes made here, because they embed its
    // own RVA.
    if (withImports && i + 1 == sections.size()) {
      sections[i].Data = importData(recipe, rva[i]);
      l.ImportSection = raw[i];
      l.ImportRva = rva[i];
    }
    // Each section takes at least one 0x1000 page even when empty, so a 600-byte section advances
    // the RVA by 0x1000.
    nextRva += alignUp(std::max<std::size_t>(sections[i].Data.size(), 1), kSectionAlign);
    nextRaw += static_cast<std::uint32_t>(sections[i].Data.size());
  }

  // The image ends exactly where the last section's raw data ends.
  std::vector<std::uint8_t> b(nextRaw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, static_cast<std::uint32_t>(l.PeSignature));
  b[l.PeSignature] = 'P';
  b[l.PeSignature + 1] = 'E';
  put16(b, l.Coff, recipe.Pe32Plus ? 0x8664 : 0x14c);
  put16(b, l.Coff + 2, static_cast<std::uint16_t>(sections.size()));
  put16(b, l.Coff + 16, static_cast<std::uint16_t>(optSize));
  put16(b, l.Coff + 18, 0x0102);
  if (recipe.OptionalHeader) {
    const std::size_t o = l.Optional;
    put16(b, o, recipe.Pe32Plus ? 0x20b : 0x10b);
    // The image base is 8 bytes at offset 24 in PE32+. In PE32 it is 4 bytes at offset 28.
    if (recipe.Pe32Plus) put64(b, o + 24, 0x140000000ull);
    else put32(b, o + 28, 0x400000);
    put32(b, o + 32, kSectionAlign);
    put32(b, o + 36, kFileAlign);
    // SizeOfImage is the next free RVA and SizeOfHeaders is the aligned header size.
    put32(b, o + 56, nextRva);
    put32(b, o + 60, headers);
    const std::size_t fixed = recipe.Pe32Plus ? 112 : 96;
    // The directory count is the last fixed field, at offset 108 or 92.
    put32(b, o + fixed - 4, recipe.NumberOfRvaAndSizes);
    // A directory whose index is not below NumberOfRvaAndSizes is silently not written.
    auto dir = [&](std::size_t index, std::uint32_t va, std::uint32_t size) {
      if (index < recipe.NumberOfRvaAndSizes) {
        put32(b, o + fixed + 8 * index, va);
        put32(b, o + fixed + 8 * index + 4, size);
      }
    };
    if (withImports)
      dir(recipe.ImportDirectory, l.ImportRva,
          static_cast<std::uint32_t>((recipe.Imports.size() + 1) * 20));
    // The certificate directory (index 4) is always written, with zeros unless the recipe sets it.
    dir(4, recipe.CertificateAddress, recipe.CertificateSize);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t h = l.SectionTable + 40 * i;
    // Names longer than 8 bytes are cut. Shorter ones stay zero-padded because the buffer starts
    // zeroed.
    for (std::size_t k = 0; k < sections[i].Name.size() && k < 8; ++k)
      b[h + k] = static_cast<std::uint8_t>(sections[i].Name[k]);
    const auto size = static_cast<std::uint32_t>(sections[i].Data.size());
    put32(b, h + 8, size);
    put32(b, h + 12, rva[i]);
    put32(b, h + 16, size);
    // Virtual and raw sizes both equal the data size, and an empty section gets raw pointer 0.
    put32(b, h + 20, size ? raw[i] : 0);
    put32(b, h + 36, sections[i].Characteristics);
    std::copy(sections[i].Data.begin(), sections[i].Data.end(), b.begin() + raw[i]);
  }
  if (layout) *layout = l;
  return b;
}

}  // namespace kes::test

namespace kes::test {

std::vector<std::uint8_t> craftedWorstCase(std::uint32_t sections, std::uint32_t descriptors,
                                           std::uint32_t thunks) {
  // The optional header is 240 bytes: PE32+ with 16 directories.
  const std::size_t lfanew = 0x40, coff = lfanew + 4, opt = coff + 20, optSize = 240;
  const std::size_t table = opt + optSize;
  const std::size_t rawBlock = 64 * 1024;
  // Section data starts on the next 0x1000 boundary after the section table.
  const std::size_t dataAt = (table + std::size_t{sections} * 40 + 0xFFF) & ~std::size_t{0xFFF};
  // Import data: descriptors, a zero descriptor, the library name, the
  // shared lookup table and the one hint/name entry.
  const std::size_t descBytes = (std::size_t{descriptors} + 1) * 20;
  // The library name gets 16 bytes after the descriptors. The shared lookup table holds thunks + 1
  // eight-byte slots. Then comes one hint/name entry, made of a two-byte hint, 512 'A's and a NUL.
  const std::size_t libAt = descBytes, iltAt = libAt + 16, nameAt = iltAt + (std::size_t{thunks} + 1) * 8;
  const std::size_t idataSize = nameAt + 2 + 513;
  const std::size_t idataAt = dataAt + rawBlock;
  std::vector<std::uint8_t> b(idataAt + idataSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, static_cast<std::uint32_t>(lfanew));
  std::copy_n("PE\0\0", 4, b.begin() + lfanew);
  put16(b, coff, 0x8664);
  put16(b, coff + 2, static_cast<std::uint16_t>(sections));
  put16(b, coff + 16, static_cast<std::uint16_t>(optSize));
  put16(b, coff + 18, 0x22);
  put16(b, opt, 0x20b);
  put32(b, opt + 60, static_cast<std::uint32_t>(dataAt));  // SizeOfHeaders
  put32(b, opt + 108, 16);
  // The import section's RVA lies above every other section, each of which is at 0x1000 * (i + 1).
  const std::uint32_t idataRva = 0x1000 * (sections + 1);
  put32(b, opt + 112 + 8, idataRva);
  put32(b, opt + 112 + 12, static_cast<std::uint32_t>(descBytes));
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::size_t sh = table + std::size_t{i} * 40;
    const bool last = i + 1 == sections;
    std::copy_n(last ? ".idata" : ".text", last ? 6 : 5, b.begin() + sh);
    put32(b, sh + 8, last ? static_cast<std::uint32_t>(idataSize) : 0x1000);
    put32(b, sh + 12, last ? idataRva : 0x1000 * (i + 1));
    // Every non-last section's raw data points at the same 64 KiB block at dataAt.
    put32(b, sh + 16, last ? static_cast<std::uint32_t>(idataSize) : static_cast<std::uint32_t>(rawBlock));
    put32(b, sh + 20, static_cast<std::uint32_t>(last ? idataAt : dataAt));
    put32(b, sh + 36, last ? 0xC0000040 : 0x60000020);
  }
  const auto noise = randomBytes(rawBlock, 7);
  std::copy(noise.begin(), noise.end(), b.begin() + static_cast<std::ptrdiff_t>(dataAt));
  // Every descriptor uses the one lookup table as both its lookup table and its address table, and
  // names the same library.
  for (std::uint32_t d = 0; d < descriptors; ++d) {
    const std::size_t at = idataAt + std::size_t{d} * 20;
    put32(b, at, static_cast<std::uint32_t>(idataRva + iltAt));
    put32(b, at + 12, static_cast<std::uint32_t>(idataRva + libAt));
    put32(b, at + 16, static_cast<std::uint32_t>(idataRva + iltAt));
  }
  std::copy_n("HEAVY.dll", 9, b.begin() + static_cast<std::ptrdiff_t>(idataAt + libAt));
  // Each slot stores only the low 32 bits with the top bit clear, so each one is an import by name
  // of the same hint/name entry.
  for (std::uint32_t k = 0; k < thunks; ++k)
    put32(b, idataAt + iltAt + std::size_t{k} * 8, static_cast<std::uint32_t>(idataRva + nameAt));
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(idataAt + nameAt + 2), 512, 'A');
  return b;
}

}  // namespace kes::test
