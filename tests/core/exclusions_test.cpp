#include <gtest/gtest.h>

#include "core/exclusions.h"
#include "core/settings.h"

namespace kes {
namespace {

struct Case {
  bool windows;
  const char* path;
  const char* kind;  // nullptr: not excluded
  const char* rule;
};

// The rules against paths on both systems' terms.
TEST(Exclusions, RulesAgainstPaths) {
  Exclusions win;
  win.Folders = {"C:\\Tools\\Portable\\", "d:/games", "\\\\nas\\share\\bin"};
  win.Files = {"C:\\Users\\Ann\\Downloads\\keep.EXE"};
  win.Extensions = {".iso", "LOG", "tar.gz"};
  Exclusions lin;
  lin.Folders = {"/home/ann/tools/", "/srv//data/./x"};
  lin.Files = {"/home/ann/Downloads/keep.exe"};
  lin.Extensions = {"iso", ".Log"};
  const Case cases[] = {
      // Folder prefixes, either separator, any case on Windows.
      {true, "C:\\Tools\\Portable\\a.exe", "folder", "C:\\Tools\\Portable\\"},
      {true, "c:/tools/portable/sub/b.exe", "folder", "C:\\Tools\\Portable\\"},
      {true, "C:\\TOOLS\\PORTABLE", "folder", "C:\\Tools\\Portable\\"},
      {true, "D:\\Games\\x\\y.dll", "folder", "d:/games"},
      {true, "\\\\NAS\\Share\\bin\\t.exe", "folder", "\\\\nas\\share\\bin"},
      // Element by element: a longer name is another folder.
      {true, "C:\\Tools\\Portable2\\a.exe", nullptr, nullptr},
      {true, "D:\\GamesX\\a.exe", nullptr, nullptr},
      // ".." is resolved before matching, in either direction.
      {true, "C:\\Tools\\Portable\\..\\other.exe", nullptr, nullptr},
      {true, "C:\\Tools\\x\\..\\Portable\\a.exe", "folder", "C:\\Tools\\Portable\\"},
      // Files: the whole path, any case on Windows.
      {true, "c:\\users\\ann\\downloads\\KEEP.exe", "file", "C:\\Users\\Ann\\Downloads\\keep.EXE"},
      {true, "C:\\Users\\Ann\\Downloads\\keep.exe.bak", nullptr, nullptr},
      // Extensions, with or without the dot, several parts too.
      {true, "C:\\x\\disk.ISO", "extension", ".iso"},
      {true, "C:\\x\\run.log", "extension", "LOG"},
      {true, "C:\\x\\a.tar.gz", "extension", "tar.gz"},
      {true, "C:\\x\\catalog", nullptr, nullptr},
      {true, "C:\\x\\iso", nullptr, nullptr},
      // Linux: exact case, "/" only.
      {false, "/home/ann/tools/a.sh", "folder", "/home/ann/tools/"},
      {false, "/home/ann/Tools/a.sh", nullptr, nullptr},
      {false, "/home/ann/toolsbox/a.sh", nullptr, nullptr},
      {false, "/srv/data/x/y/z.bin", "folder", "/srv//data/./x"},
      {false, "/home/ann/tools\\a.sh", nullptr, nullptr},  // a backslash is part of a name there
      {false, "/home/ann/Downloads/keep.exe", "file", "/home/ann/Downloads/keep.exe"},
      {false, "/home/ann/Downloads/KEEP.exe", nullptr, nullptr},
      {false, "/x/disk.iso", "extension", "iso"},
      {false, "/x/disk.ISO", nullptr, nullptr},
      {false, "/x/run.Log", "extension", ".Log"},
      {false, "/x/run.log", nullptr, nullptr},
  };
  const ExclusionMatcher w(win, true), l(lin, false);
  for (const auto& c : cases) {
    auto hit = (c.windows ? w : l).match(c.path);
    if (c.kind == nullptr) {
      EXPECT_FALSE(hit) << c.path << " hidden by " << (hit ? hit->rule : "");
    } else {
      EXPECT_EQ(hit, (ExclusionHit{c.kind, c.rule})) << c.path;
    }
  }
  // A folder the user names is walked even inside an excluded one; the
  // other rules still hold below it.
  const ExclusionMatcher named = w.without("c:\\tools\\portable\\app");
  EXPECT_FALSE(named.match("C:\\Tools\\Portable\\app\\a.exe"));
  EXPECT_EQ(named.match("C:\\Tools\\Portable\\app\\d.iso"), (ExclusionHit{"extension", ".iso"}));
  EXPECT_EQ(named.match("D:\\Games\\a.exe"), (ExclusionHit{"folder", "d:/games"}));
  EXPECT_TRUE(ExclusionMatcher({}, true).empty());
}

// The settings key: read tolerantly, written whole, kept by a round trip.
TEST(Exclusions, SettingsKey) {
  Settings s;
  overlaySettings(*parseJson(R"({"exclusions":{"folders":[" /a ", "", 5, "/b"],"files":"x","extensions":[".iso"]}})"), s);
  EXPECT_EQ(s.Excl.Folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(s.Excl.Files.empty());
  EXPECT_EQ(s.Excl.Extensions, std::vector<std::string>{".iso"});
  Json j = settingsJson(s);
  EXPECT_EQ(dumpJson(j["exclusions"]), R"({"folders":["/a","/b"],"files":[],"extensions":[".iso"]})");
  Settings back;
  overlaySettings(j, back);
  EXPECT_EQ(back, s);
  // A body without the key clears it, like every other key.
  EXPECT_TRUE(blankSettings().Excl.empty());
  // Not an object: the defaults stay.
  Settings d;
  overlaySettings(*parseJson(R"({"exclusions":["/a"]})"), d);
  EXPECT_TRUE(d.Excl.empty());
}

}  // namespace
}  // namespace kes
