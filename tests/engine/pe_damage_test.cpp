// Damaged images: the reader must reject them or read them safely (these
// tests matter most under AddressSanitizer and UBSan), and never hang.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <random>

#include "engine/pe.h"
#include "engine/scan.h"
#include "tests/engine/pe_builder.h"
#include "tests/engine/test_util.h"

namespace kes {
namespace {

using test::buildPe;
using test::codes;
using test::PeLayout;
using test::PeRecipe;
using test::put16;
using test::put32;

std::expected<pe::Image, pe::ParseError> parse(const std::vector<std::uint8_t>& b) {
  pe::MemorySource src(b);
  pe::Reader r(src);
  return pe::parseImage(r);
}

std::expected<std::vector<pe::Import>, pe::ImportError> imports(const std::vector<std::uint8_t>& b) {
  pe::MemorySource src(b);
  pe::Reader r(src);
  auto img = pe::parseImage(r);
  if (!img) return std::unexpected(pe::ImportError::Unreadable);
  return pe::readImports(r, *img);
}

FileResult analyze(const std::vector<std::uint8_t>& b) {
  FileResult r;
  pe::MemorySource src(b);
  analyzePE(r, src);
  return r;
}

PeRecipe sample(bool plus) {
  return {.Pe32Plus = plus,
          .Sections = {{".text", 0x60000020, std::vector<std::uint8_t>(600, 0x90)}},
          .Imports = {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread"}}}};
}

TEST(PeDamage, TruncatedAtEveryHeaderBoundary) {
  for (bool plus : {true, false}) {
    PeLayout l;
    const auto whole = buildPe(sample(plus), &l);
    ASSERT_TRUE(parse(whole));
    struct Cut {
      std::size_t at;
      pe::ParseError error;
    };
    const Cut cuts[] = {
        {0, pe::ParseError::NoDosHeader},
        {1, pe::ParseError::NoDosHeader},
        {0x3C + 3, pe::ParseError::NoDosHeader},  // e_lfanew cut in half
        {l.PeSignature, pe::ParseError::NoPeSignature},
        {l.PeSignature + 3, pe::ParseError::NoPeSignature},
        {l.Coff, pe::ParseError::BadCoffHeader},
        {l.Coff + 19, pe::ParseError::BadCoffHeader},
        {l.Optional, pe::ParseError::BadOptionalHeader},
        {l.Optional + 1, pe::ParseError::BadOptionalHeader},
        {l.SectionTable - 1, pe::ParseError::BadOptionalHeader},
        {l.SectionTable, pe::ParseError::BadSectionTable},
        {l.HeadersEnd - 1, pe::ParseError::BadSectionTable},
    };
    for (const auto& c : cuts) {
      std::vector<std::uint8_t> b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.at));
      auto img = parse(b);
      ASSERT_FALSE(img) << "cut at " << c.at;
      EXPECT_EQ(img.error(), c.error) << "cut at " << c.at << ": " << pe::describe(img.error());
      EXPECT_EQ(codes(analyze(b)), std::vector<std::string>{"pe_broken"}) << "cut at " << c.at;
    }
    // Headers complete but the section data gone: the image parses, the
    // import walk fails, and no import finding is made.
    std::vector<std::uint8_t> headersOnly(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(l.HeadersEnd));
    ASSERT_TRUE(parse(headersOnly));
    EXPECT_FALSE(imports(headersOnly));
    EXPECT_EQ(codes(analyze(headersOnly)), std::vector<std::string>{"unsigned"});
    // Cut inside the import section.
    for (std::size_t at = l.ImportSection; at < whole.size(); at += 7) {
      std::vector<std::uint8_t> b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_FALSE(imports(b)) << "cut at " << at;
    }
  }
}

TEST(PeDamage, HeaderFieldsPointingAnywhere) {
  PeLayout l;
  const auto good = buildPe(sample(true), &l);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::optional<pe::ParseError> error;  // nothing: parses, read safely
  };
  const Case cases[] = {
      {"not MZ", [](auto& b) { b[1] = 'X'; }, pe::ParseError::NoDosHeader},
      {"e_lfanew past the end", [](auto& b) { put32(b, 0x3C, 0x7FFFFFF0); }, pe::ParseError::NoPeSignature},
      {"e_lfanew at 2^32-1", [](auto& b) { put32(b, 0x3C, 0xFFFFFFFF); }, pe::ParseError::NoPeSignature},
      {"e_lfanew 4 bytes before the end",
       [](auto& b) {
         put32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 4));
         std::copy_n("PE\0\0", 4, b.end() - 4);
       },
       pe::ParseError::BadCoffHeader},
      {"bad PE signature", [&](auto& b) { b[l.PeSignature + 1] = 'F'; }, pe::ParseError::NoPeSignature},
      {"optional header size 0xFFFF", [&](auto& b) { put16(b, l.Coff + 16, 0xFFFF); }, pe::ParseError::BadOptionalHeader},
      {"optional header size 1", [&](auto& b) { put16(b, l.Coff + 16, 1); }, pe::ParseError::BadOptionalHeader},
      {"optional header too small for its form", [&](auto& b) { put16(b, l.Coff + 16, 100); }, pe::ParseError::BadOptionalHeader},
      {"ROM magic", [&](auto& b) { put16(b, l.Optional, 0x107); }, pe::ParseError::UnknownMagic},
      {"65535 sections", [&](auto& b) { put16(b, l.Coff + 2, 0xFFFF); }, pe::ParseError::BadSectionTable},
      {"NumberOfRvaAndSizes 2^32-1", [&](auto& b) { put32(b, l.Optional + 108, 0xFFFFFFFF); }, std::nullopt},
      {"section data past the end, 4 GiB long",
       [&](auto& b) {
         put32(b, l.SectionTable + 16, 0xFFFFFFFF);
         put32(b, l.SectionTable + 20, 0xFFFFFFFF);
       },
       std::nullopt},
      {"section at the top of the address space",
       [&](auto& b) {
         put32(b, l.SectionTable + 40 + 8, 0xFFFFFFFF);
         put32(b, l.SectionTable + 40 + 12, 0xFFFFF000);
       },
       std::nullopt},
      {"import directory outside every section",
       [&](auto& b) { put32(b, l.Optional + 112 + 8, 0x7FFF0000); },
       std::nullopt},
      {"import directory at 2^32-4", [&](auto& b) { put32(b, l.Optional + 112 + 8, 0xFFFFFFFC); }, std::nullopt},
      {"library name without NUL",
       [&](auto& b) {
         put32(b, l.ImportSection + 12, static_cast<std::uint32_t>(l.ImportRva + (b.size() - l.ImportSection) - 3));
         std::fill(b.end() - 3, b.end(), 'A');
       },
       std::nullopt},
      {"thunk pointing at the top of the address space",
       [&](auto& b) { put32(b, l.ImportSection, 0xFFFFFFF8); },
       std::nullopt},
      {"hint/name entry past the end",
       [&](auto& b) {
         const std::uint32_t ilt = static_cast<std::uint32_t>(b[l.ImportSection] | (b[l.ImportSection + 1] << 8)) - l.ImportRva;
         put32(b, l.ImportSection + ilt, 0x7FFFFFF0);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.damage(b);
    auto img = parse(b);
    if (c.error) {
      ASSERT_FALSE(img) << c.what;
      EXPECT_EQ(img.error(), *c.error) << c.what;
      EXPECT_EQ(codes(analyze(b)), std::vector<std::string>{"pe_broken"}) << c.what;
    } else {
      ASSERT_TRUE(img) << c.what << ": " << pe::describe(img.error());
      auto r = analyze(b);
      EXPECT_EQ(r.find("pe_broken"), nullptr) << c.what;
    }
  }
  // The import findings need a readable import table.
  auto nameless = good;
  put32(nameless, l.Optional + 112 + 8, 0x7FFF0000);
  EXPECT_EQ(analyze(nameless).find("injection"), nullptr);
  EXPECT_NE(analyze(good).find("injection"), nullptr);
}

TEST(PeDamage, ImportDescriptorsThatNeverEndOrRepeat) {
  // A 4 MiB import section of descriptors that all name the same library
  // and the same list of a million ordinals, with no terminating descriptor.
  const std::uint32_t rva = 0x1000;
  const std::size_t size = 4u << 20;
  std::vector<std::uint8_t> idata(size, 0);
  const std::size_t descriptors = 1000;
  const std::size_t name = descriptors * 20, thunks = name + 16;
  std::copy_n("LOOP.dll", 8, idata.begin() + static_cast<std::ptrdiff_t>(name));
  for (std::size_t i = 0; i < descriptors; ++i) {
    put32(idata, i * 20, static_cast<std::uint32_t>(rva + thunks));
    put32(idata, i * 20 + 12, static_cast<std::uint32_t>(rva + name));
  }
  // Each walk is long but ends; it is the repetition that must be cut short.
  for (std::size_t k = thunks; k + 8 < size; k += 4) put32(idata, k, 0x80000001);
  for (bool plus : {false, true}) {
    PeLayout l;
    auto b = buildPe({.Pe32Plus = plus, .Sections = {{".idata", 0xC0000040, idata}}}, &l);
    put32(b, l.Optional + (plus ? 112u : 96u) + 8, rva);
    auto r = imports(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pe::ImportError::TooLarge);
  }

  // Descriptors that run into the end of the section without a zero one.
  std::vector<std::uint8_t> endless(4096, 0);
  std::copy_n("X.dll", 5, endless.begin() + 4000);
  for (std::size_t i = 0; i + 20 <= 4000; i += 20) put32(endless, i + 12, rva + 4000);
  PeLayout l;
  auto b = buildPe({.Sections = {{".idata", 0xC0000040, endless}}}, &l);
  put32(b, l.Optional + 112 + 8, rva);
  auto r = imports(b);
  ASSERT_FALSE(r);

  // A lookup table that points back into the descriptor array.
  std::vector<std::uint8_t> self(512, 0);
  put32(self, 0, rva);        // ILT = the descriptor itself
  put32(self, 12, rva + 100);
  std::copy_n("S.dll", 5, self.begin() + 100);
  b = buildPe({.Sections = {{".idata", 0xC0000040, self}}}, &l);
  put32(b, l.Optional + 112 + 8, rva);
  (void)imports(b);  // whatever it yields, it ends and stays in bounds
  (void)analyze(b);
}

TEST(PeDamage, RandomCorruptionOfHeadersAndImports) {
  std::mt19937 gen(12345);
  for (bool plus : {true, false}) {
    PeLayout l;
    const auto good = buildPe(sample(plus), &l);
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
      auto b = good;
      const int flips = 1 + static_cast<int>(gen() % 8);
      for (int i = 0; i < flips; ++i) {
        // Mostly the headers, sometimes the import section.
        std::size_t at = gen() % 2 ? gen() % l.HeadersEnd : l.ImportSection + gen() % (b.size() - l.ImportSection);
        b[at] = static_cast<std::uint8_t>(gen());
      }
      if (gen() % 4 == 0) b.resize(gen() % b.size());
      auto r = analyze(b);
      parsed += r.find("pe_broken") == nullptr;
      EXPECT_LE(r.Findings.size(), 8u);
    }
    EXPECT_GT(parsed, 100) << "the corruption should leave many images parseable";
  }
}


// Counts what the reader asks of the bytes.
class CountingSource final : public pe::ByteSource {
 public:
  explicit CountingSource(std::span<const std::uint8_t> b) : inner_(b) {}
  std::uint64_t size() const override { return inner_.size(); }
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    read += out.size();
    ++calls;
    return inner_.readAt(offset, out);
  }
  std::uint64_t read = 0, calls = 0;

 private:
  pe::MemorySource inner_;
};

// Sixty thousand sections over one block of random bytes and a million
// imports of one long name: the work stays a small multiple of reading the
// file once, and still decides as a plain reading would.
TEST(PeDamage, CraftedWorstCaseStaysCheap) {
  const auto b = test::craftedWorstCase();
  ASSERT_GT(b.size(), 2'400'000u);
  CountingSource src(b);
  FileResult r;
  // Processor time of this thread: a busy machine makes it wait, not work more.
  auto cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double t0 = cpu();
  analyzePE(r, src);
  const double seconds = cpu() - t0;
  EXPECT_EQ(codes(r), (std::vector<std::string>{"high_entropy", "unsigned"}));
  EXPECT_LE(src.read, 4 * b.size()) << src.calls << " reads";
  // A generous bound for a sanitised debug build (about 5 s); the unbounded
  // reader took over two minutes in an optimised one.
  EXPECT_LT(seconds, 60.0);

  // The walk itself is whole: a smaller table of the same shape lists every name.
  const auto small = test::craftedWorstCase(50, 3, 4);
  auto all = imports(small);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 12u);
  EXPECT_EQ((*all)[0].Library, "HEAVY.dll");
  EXPECT_EQ((*all)[0].Function, std::string(512, 'A'));
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// The range an address search reports as mapping the same way is exact:
// every address in it maps as its own search would, over tables of
// overlapping, touching, zero-filled and duplicate sections.
TEST(PeDamage, AddressRangesMapAsTheirOwnSearch) {
  std::mt19937 gen(11);
  auto pick = [&](std::uint32_t unit, std::uint32_t count) { return unit * static_cast<std::uint32_t>(gen() % count); };
  for (int round = 0; round < 200; ++round) {
    pe::Image img;
    img.SizeOfHeaders = 0x200;
    const int n = 1 + static_cast<int>(gen() % 12);
    for (int i = 0; i < n; ++i) {
      pe::Section s;
      s.VirtualAddress = pick(0x100, 24);
      s.VirtualSize = pick(0x80, 8);
      s.SizeOfRawData = pick(0x80, 8);
      s.PointerToRawData = pick(0x1000, 6);
      img.Sections.push_back(s);
    }
    img.indexSections();
    for (std::uint64_t rva = 0; rva < 0x2000; rva += 0x20) {
      std::uint64_t to = 0;
      const auto off = img.rvaToOffset(rva, &to);
      ASSERT_EQ(off, img.rvaToOffset(rva));
      ASSERT_GE(to, rva);
      if (to > rva) {
        ASSERT_TRUE(off);
      }
      for (std::uint64_t r = rva; r < to; r += 0x10)
        ASSERT_EQ(img.rvaToOffset(r), *off + (r - rva)) << "round " << round << " rva " << rva << " at " << r;
    }
  }
}

}  // namespace
}  // namespace kes
