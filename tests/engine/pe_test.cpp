/*
 * Tests the PE analysis in two ways: by the findings it reports and by the structure its reader
 * parses. Fixture images and in-memory images from buildPe go through analyzePE, and each test
 * compares the ordered code list that codes() extracts. scanFile is checked for its score, its
 * verdict and whether it calls the signature query. pe::parseImage and pe::readImports are also
 * tested on their own. When the build found objdump, they are compared with that tool's text
 * output for real MinGW DLLs and for the fixtures, which a small line scanner parses.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "core/cmd.h"
#include "engine/pe.h"
#include "engine/scan.h"
#include "tests/engine/pe_builder.h"
#include "tests/engine/test_util.h"

namespace kes {
namespace {

using test::buildPe;
using test::codes;
using test::PeRecipe;
using namespace std::chrono_literals;

// Runs analyzePE on bytes held in memory through pe::MemorySource, so images built from a recipe
// need no file on disk.
FileResult analyzeBytes(const std::vector<std::uint8_t>& bytes) {
  FileResult r;
  pe::MemorySource src(bytes);
  analyzePE(r, src);
  return r;
}

// One executable section of 512 identical filler bytes, shared by the certificate, import and
// reader tests. It sits far below the 20001 random bytes at which SectionRules shows high entropy
// starting to count, so only the rule under test can fire.
const PeRecipe::Section kText{".text", 0x60000020, std::vector<std::uint8_t>(512, 0x90)};

TEST(AnalyzePE, MinGWImages) {
  KES_REQUIRE_PE_FIXTURES();
  struct Case {
    const char* file;
    std::vector<std::string> codes;
  };
  // Each expected list is the full ordered list of codes, so a missing or extra finding fails the
  // case. Section codes such as packer, wx_section and high_entropy come before unsigned, and
  // import codes come after it.
  const Case cases[] = {
      {"plain.exe", {"unsigned"}},
      {"inject.exe", {"unsigned", "injection"}},
      {"inject_partial.exe", {"unsigned"}},
      {"keylog.exe", {"unsigned", "keylog"}},
      {"hook_only.exe", {"unsigned"}},
      {"downloader.exe", {"unsigned", "downloader"}},
      {"upx.exe", {"packer", "unsigned"}},
      {"vmp.exe", {"packer", "unsigned"}},
      {"wx.exe", {"wx_section", "unsigned"}},
      {"entropy.exe", {"high_entropy", "unsigned"}},
      {"entropy_data.exe", {"unsigned"}},  // random bytes, but not executable
      {"signed.exe", {"injection"}},       // certificate table added by osslsigncode
  };
  for (const auto& c : cases) {
    FileResult r;
    analyzePE(r, test::fixtureDir() + "/" + c.file);
    EXPECT_EQ(codes(r), c.codes) << c.file;
  }

  // In both images the packer finding comes first. Its text names the section that triggered it,
  // spelled as the file spells it: UPX0 or .vmp0.
  FileResult upx, vmp;
  analyzePE(upx, test::fixtureDir() + "/upx.exe");
  analyzePE(vmp, test::fixtureDir() + "/vmp.exe");
  EXPECT_EQ(upx.Findings[0].En, "Packed with a packer (UPX0) — common in malware to hide the code");
  EXPECT_EQ(upx.Findings[0].He, "התוכנה ארוזה עם packer (UPX0) — נפוץ בנוזקות כדי להסתיר את הקוד");
  EXPECT_EQ(vmp.Findings[0].En, "Packed with a packer (.vmp0) — common in malware to hide the code");
}

TEST(AnalyzePE, ScanScoresOfMinGWImages) {
  KES_REQUIRE_PE_FIXTURES();
  int asked = 0;
  // Counts its calls and always answers with nothing, so the test observes only whether scanFile
  // asks, not how an answer would change the score.
  SignatureQuery none = [&](const std::string&) {
    ++asked;
    return std::optional<SignatureAnswer>();
  };
  auto plain = scanFile(test::fixtureDir() + "/plain.exe", none);
  ASSERT_TRUE(plain && *plain);
  // 4 is the score of a single low finding, unsigned. That is below the 15 which result_test shows
  // is needed for suspicious.
  EXPECT_EQ((**plain).Score, 4);
  EXPECT_EQ((**plain).Verdict, "clean");
  EXPECT_EQ(asked, 0);  // clean executables are never queried

  auto inject = scanFile(test::fixtureDir() + "/inject.exe", none);
  // 44 is 4 for unsigned plus 40 for a high injection finding. This suspicious result makes
  // scanFile ask the query once, so the counter goes from 0 to 1.
  EXPECT_EQ((**inject).Score, 44);
  EXPECT_EQ((**inject).Verdict, "suspicious");
  EXPECT_EQ(asked, 1);
}

TEST(AnalyzePE, SectionRules) {
  struct Case {
    const char* what;
    std::vector<PeRecipe::Section> sections;
    std::vector<std::string> codes;
  };
  // Small, uniform sections keep entropy low, so that only the name or flag rules can fire.
  const std::vector<std::uint8_t> small(64, 1);
  // Packer names match in any case but only as whole names: .vmp1 and xupx are not packers. High
  // entropy starts above 20000 random bytes and applies only to an executable section, so a random
  // data section is left alone.
  const Case cases[] = {
      {"lower-case upx", {{"upx", 0x40000040, small}}, {"packer", "unsigned"}},
      {".VMP0", {{".VMP0", 0x40000040, small}}, {"packer", "unsigned"}},
      {".Themida", {{".Themida", 0x40000040, small}}, {"packer", "unsigned"}},
      {".enigma1", {{".enigma1", 0x40000040, small}}, {"packer", "unsigned"}},
      {".vmp1", {{".vmp1", 0x40000040, small}}, {"unsigned"}},
      {"xupx", {{"xupx", 0x40000040, small}}, {"unsigned"}},
      {"W+X without R", {{".wx", 0xA0000020, small}}, {"wx_section", "unsigned"}},
      {"W only", {{".w", 0xC0000040, small}}, {"unsigned"}},
      {"20000 random exec bytes", {{".text", 0x60000020, test::randomBytes(20000)}}, {"unsigned"}},
      {"20001 random exec bytes",
       {{".text", 0x60000020, test::randomBytes(20001)}},
       {"high_entropy", "unsigned"}},
      {"random data section", {{".rsrc", 0x40000040, test::randomBytes(50000)}}, {"unsigned"}},
      {"order: packer, wx, entropy, then unsigned",
       {{"UPX0", 0xE0000020, test::randomBytes(30000)}, {"UPX1", 0xE0000020, small}},
       {"packer", "wx_section", "high_entropy", "unsigned"}},
  };
  for (const auto& c : cases) {
    // Every case is built both as PE32+ and as PE32, and both formats must give the same codes.
    for (bool plus : {true, false}) {
      auto r = analyzeBytes(buildPe({.Pe32Plus = plus, .Sections = c.sections}));
      EXPECT_EQ(codes(r), c.codes) << c.what << (plus ? " (PE32+)" : " (PE32)");
    }
  }
  // When two sections carry packer names, the message names the first one in table order, UPX1,
  // not the one whose name sorts first.
  auto two = analyzeBytes(buildPe({.Sections = {{"UPX1", 0x40000040, small}, {"upx0", 0x40000040, small}}}));
  EXPECT_NE(two.Findings[0].En.find("(UPX1)"), std::string::npos);
}

TEST(AnalyzePE, CertificateTable) {
  struct Case {
    const char* what;
    PeRecipe recipe;
    bool isUnsigned;
  };
  // A signature counts only when the certificate directory has a nonzero size, so an address with
  // size 0 is unsigned. When NumberOfRvaAndSizes stops at four, the certificate entry lies outside
  // the directory array and its size is ignored. An image with no optional header is reported as
  // unsigned, not as broken.
  const Case cases[] = {
      {"address and size", {.Sections = {kText}, .CertificateAddress = 0x800, .CertificateSize = 0x100}, false},
      {"address but size 0", {.Sections = {kText}, .CertificateAddress = 0x800}, true},
      {"PE32 with size", {.Pe32Plus = false, .Sections = {kText}, .CertificateSize = 8}, false},
      {"only four directories",
       {.NumberOfRvaAndSizes = 4, .Sections = {kText}, .CertificateSize = 8},
       true},
      {"no optional header", {.OptionalHeader = false, .Sections = {kText}}, true},
  };
  for (const auto& c : cases) {
    auto r = analyzeBytes(buildPe(c.recipe));
    // find returns null when no finding has the given code.
    EXPECT_EQ(r.find("unsigned") != nullptr, c.isUnsigned) << c.what;
    EXPECT_EQ(r.find("pe_broken"), nullptr) << c.what;
  }
}

TEST(AnalyzePE, ImportRules) {
  using Libs = std::vector<PeRecipe::Library>;
  struct Case {
    const char* what;
    Libs imports;
    std::vector<std::string> codes;
  };
  // Injection needs all three functions imported by name. They may come from different libraries
  // and in any case, but an ordinal import does not supply a missing name. Keylog needs a
  // SetWindowsHookEx form plus GetAsyncKeyState. Downloader needs URLDownloadToFile plus WinExec
  // or ShellExecute, and half of a pair gives nothing. The last case lists the names in reverse
  // yet expects injection, keylog, downloader, so the rules fix the output order, not the import
  // table.
  const Case cases[] = {
      {"injection",
       {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread"}}},
       {"injection"}},
      {"injection across libraries, any case",
       {{"a.dll", {"virtualallocex"}}, {"b.dll", {"WRITEPROCESSMEMORY", "CreateRemoteThread"}}},
       {"injection"}},
      {"two of three", {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory"}}}, {}},
      {"third by ordinal",
       {{"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory"}, {7}}},
       {}},
      {"keylog W", {{"USER32.dll", {"SetWindowsHookExW", "GetAsyncKeyState"}}}, {"keylog"}},
      {"keylog A", {{"USER32.dll", {"GetAsyncKeyState", "SetWindowsHookExA"}}}, {"keylog"}},
      {"hook alone", {{"USER32.dll", {"SetWindowsHookExA"}}}, {}},
      {"downloader W + WinExec",
       {{"urlmon.dll", {"URLDownloadToFileW"}}, {"KERNEL32.dll", {"WinExec"}}},
       {"downloader"}},
      {"downloader A + ShellExecuteA",
       {{"urlmon.dll", {"URLDownloadToFileA"}}, {"SHELL32.dll", {"ShellExecuteA"}}},
       {"downloader"}},
      {"download alone", {{"urlmon.dll", {"URLDownloadToFileA"}}}, {}},
      {"all three in order",
       {{"x.dll",
         {"WinExec", "GetAsyncKeyState", "URLDownloadToFileW", "SetWindowsHookExW",
          "CreateRemoteThread", "WriteProcessMemory", "VirtualAllocEx"}}},
       {"injection", "keylog", "downloader"}},
  };
  for (const auto& c : cases) {
    for (bool plus : {true, false}) {
      auto r = analyzeBytes(buildPe({.Pe32Plus = plus, .Sections = {kText}, .Imports = c.imports}));
      // No image here has a certificate, so unsigned always comes first and the import codes
      // follow it.
      std::vector<std::string> want = {"unsigned"};
      want.insert(want.end(), c.codes.begin(), c.codes.end());
      EXPECT_EQ(codes(r), want) << c.what << (plus ? " (PE32+)" : " (PE32)");
    }
  }
  // The same names behind the delay-load directory do not count.
  auto delayed = analyzeBytes(buildPe({.Sections = {kText},
                                       .Imports = {{"USER32.dll", {"SetWindowsHookExW", "GetAsyncKeyState"}}},
                                       .ImportDirectory = 13}));
  EXPECT_EQ(codes(delayed), std::vector<std::string>{"unsigned"});
}

TEST(PeReader, ReadsImportsOfBothForms) {
  for (bool plus : {true, false}) {
    // The import by ordinal (3 here) yields no entry, which leaves three named functions. buildPe
    // puts the import table in a second section named .idata, after the text section.
    auto bytes = buildPe({.Pe32Plus = plus,
                          .Sections = {kText},
                          .Imports = {{"KERNEL32.dll", {"ExitProcess", "Sleep"}, {3}},
                                      {"msvcrt.dll", {"printf"}}}});
    pe::MemorySource src(bytes);
    pe::Reader reader(src);
    auto img = pe::parseImage(reader);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->Magic, plus ? pe::kMagicPe32Plus : pe::kMagicPe32);
    EXPECT_EQ(img->ImageBase, plus ? 0x140000000u : 0x400000u);
    ASSERT_EQ(img->Sections.size(), 2u);
    EXPECT_EQ(img->Sections[1].Name, ".idata");
    auto imports = pe::readImports(reader, *img);
    ASSERT_TRUE(imports);
    // Entries come out flat, one per function, ordered by library and then by position in the
    // table.
    ASSERT_EQ(imports->size(), 3u);
    EXPECT_EQ((*imports)[0].Library, "KERNEL32.dll");
    EXPECT_EQ((*imports)[1].Function, "Sleep");
    EXPECT_EQ((*imports)[2].Library, "msvcrt.dll");
    EXPECT_EQ((*imports)[2].Function, "printf");
  }
}

// ---- real Windows DLLs against an independent reader ------------------------

struct ObjdumpView {
  // The Magic word printed by objdump -p, kept as text so it can be compared as a string.
  std::string magic;
  // Virtual address and size of each data directory entry, in the order objdump prints them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> sections;  // name, VMA, file offset
  // Named imports grouped by library. Sets are used because the comparison ignores order and
  // duplicates.
  std::map<std::string, std::set<std::string>> imports;
};

// Builds the expected view from two objdump runs: -p gives the magic, the directories and the
// import tables, and -h gives the section headers. Each output line is split into
// whitespace-separated words and recognized by its shape, because the tool prints free text around
// the values.
ObjdumpView objdump(const std::string& tool, const std::string& file) {
  ObjdumpView v;
  auto p = runCmd(60s, tool, {"-p", file});
  std::istringstream in(p.out);
  std::string line, dll;
  bool inImports = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() >= 2 && w[0] == "Magic") v.magic = w[1];
    // A directory row starts at column 0 with Entry, followed by an index. Words 2 and 3 hold the
    // address and size in hex. The rfind check rejects lines that have leading whitespace before
    // Entry.
    if (w.size() >= 4 && w[0] == "Entry" && line.rfind("Entry", 0) == 0)
      v.directories.emplace_back(static_cast<std::uint32_t>(std::stoull(w[2], nullptr, 16)),
                                 static_cast<std::uint32_t>(std::stoull(w[3], nullptr, 16)));
    // Only the stretch between the import tables heading and the next listed heading is read. This
    // keeps export, relocation and function table listings from being taken as imports.
    if (line.find("The Import Tables") != std::string::npos) inImports = true;
    if (line.find("Export Tables") != std::string::npos || line.find("PE File Base Relocations") != std::string::npos ||
        line.find("Function Table") != std::string::npos)
      inImports = false;
    if (!inImports) continue;
    // A DLL Name line opens a new library. Indexing the map creates the entry even before any name
    // is added, and the cleanup below removes it if it stays empty.
    if (w.size() == 3 && w[0] == "DLL" && w[1] == "Name:") {
      dll = w[2];
      v.imports[dll];
    } else if (!dll.empty() && w.size() == 3 && w[2][0] != '<' && line[0] == '\t' &&
               w[0].find_first_not_of("0123456789abcdef") == std::string::npos &&
               w[1].find_first_not_of("0123456789") == std::string::npos) {
      // A named import is a tab-indented line of three words: a lowercase hex number, a decimal
      // number and the name. A third word starting with '<' is skipped, and so is any line before
      // the first DLL Name.
      v.imports[dll].insert(w[2]);
    }
  }
  // Libraries imported only by ordinal have no names to compare.
  std::erase_if(v.imports, [](const auto& kv) { return kv.second.empty(); });
  // objdump -h prints one row per section, with its index as the first word. Word 1 is the name,
  // word 3 the VMA and word 5 the file offset, all read as hex.
  auto h = runCmd(60s, tool, {"-h", file});
  std::istringstream hin(h.out);
  while (std::getline(hin, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() >= 7 && w[0].find_first_not_of("0123456789") == std::string::npos)
      v.sections.emplace_back(w[1], std::stoull(w[3], nullptr, 16), std::stoull(w[5], nullptr, 16));
  }
  return v;
}

// Collects the images to compare: paths from the KES_MINGW_DLLS build setting, separated by '|',
// and then a fixed set of fixtures when a fixture folder is known.
std::vector<std::string> imagesToCompare() {
  std::vector<std::string> files;
#ifdef KES_MINGW_DLLS
  std::string list = KES_MINGW_DLLS;
  // Empty pieces are dropped because a piece is kept only when the next bar lies past its start.
  // For example, "a.dll||b.dll|" yields a.dll and b.dll.
  for (std::size_t at = 0; at < list.size();) {
    auto bar = list.find('|', at);
    if (bar == std::string::npos) bar = list.size();
    if (bar > at) files.push_back(list.substr(at, bar - at));
    at = bar + 1;
  }
#endif
  if (!test::fixtureDir().empty()) {
    for (const char* f : {"plain.exe", "inject.exe", "keylog.exe", "downloader.exe", "upx.exe", "wx.exe", "signed.exe"})
      files.push_back(test::fixtureDir() + "/" + f);
  }
  return files;
}

TEST(PeReader, AgreesWithObjdumpOnRealImages) {
#ifndef KES_OBJDUMP
  GTEST_SKIP() << "x86_64-w64-mingw32-objdump was not found when the build was configured";
#else
  const auto files = imagesToCompare();
  if (files.empty()) GTEST_SKIP() << "no Windows DLLs from the MinGW packages and no fixtures";
  // Total number of imports read across all files, checked at the end.
  std::size_t importsSeen = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const ObjdumpView want = objdump(KES_OBJDUMP, file);
    auto src = pe::FileSource::open(file);
    ASSERT_TRUE(src);
    pe::Reader reader(**src);
    auto img = pe::parseImage(reader);
    // describe turns the parse error into text for the failure message.
    ASSERT_TRUE(img) << pe::describe(img.error());

    char magic[8];
    // The magic is printed as four zero-padded lowercase hex digits, to match objdump's spelling.
    std::snprintf(magic, sizeof magic, "%04x", img->Magic);
    EXPECT_EQ(want.magic, magic);
    // The directory counts must match before the loop, because it indexes both arrays with i.
    ASSERT_EQ(want.directories.size(), img->Directories.size());
    for (std::size_t i = 0; i < img->Directories.size(); ++i) {
      EXPECT_EQ(want.directories[i].first, img->Directories[i].VirtualAddress) << "directory " << i;
      EXPECT_EQ(want.directories[i].second, img->Directories[i].Size) << "directory " << i;
    }
    ASSERT_EQ(want.sections.size(), img->Sections.size());
    for (std::size_t i = 0; i < img->Sections.size(); ++i) {
      const auto& s = img->Sections[i];
      // "/N" refers to a long name in the COFF string table, which objdump resolves.
      if (s.Name.starts_with('/')) {
        // Only the length is checked: objdump's resolved name must be longer than the eight bytes
        // that a section header name can hold.
        EXPECT_GT(std::get<0>(want.sections[i]).size(), 8u) << s.Name;
      } else {
        EXPECT_EQ(std::get<0>(want.sections[i]), s.Name);
      }
      // objdump reports a section's VMA as an absolute address, so the reader's relative
      // VirtualAddress is added to ImageBase. PointerToRawData must equal the file offset
      // directly.
      EXPECT_EQ(std::get<1>(want.sections[i]), img->ImageBase + s.VirtualAddress) << s.Name;
      EXPECT_EQ(std::get<2>(want.sections[i]), s.PointerToRawData) << s.Name;
    }
    auto imports = pe::readImports(reader, *img);
    ASSERT_TRUE(imports) << pe::describe(imports.error());
    std::map<std::string, std::set<std::string>> got;
    // The reader's flat list is regrouped into the same library-to-name-set map, so the comparison
    // ignores order.
    for (const auto& imp : *imports) got[imp.Library].insert(imp.Function);
    EXPECT_EQ(got, want.imports);
    importsSeen += imports->size();
  }
  // A floor on the total keeps a run where every table parsed empty on both sides from passing.
  EXPECT_GT(importsSeen, 100u);  // the comparison really covered import tables
#endif
}

}  // namespace
}  // namespace kes
