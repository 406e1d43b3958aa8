/*
 * Tests the extension audit. readExtManifest turns one version folder's manifest.json into a row
 * holding its risky permissions, a level, and English and Hebrew risk texts. extMsgName resolves a
 * __MSG_key__ name through locale files. scanExtensions walks browser roots, their profiles and
 * extension folders, and returns sorted rows. Each test writes files into a fresh temporary
 * folder, then checks the rows, their JSON form, and which inputs give no row at all.
 */
#include "stealer/audit.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

// Extension IDs here are 32 characters, because folder names of any other length, such as Temp,
// are not read as extensions.
std::string extId(char c) { return std::string(32, c); }

// In these cases only risky permissions are kept, in manifest order, from permissions,
// host_permissions and optional_permissions. Every host pattern shown is listed as <all_urls>. The
// level follows the count: none gives ok, one or two give warn, three give danger.
TEST(ReadExtManifest, RiskCountingAndTexts) {
  struct Case {
    const char* manifest;
    std::vector<std::string> perms;
    const char* level;
    const char* riskEn;
  };
  const Case cases[] = {
      {R"({"name":"A","version":"1.0","permissions":["tabs","cookies","<all_urls>"]})",
       {"tabs", "cookies", "<all_urls>"}, "danger",
       "Read all your tabs/URLs · Read cookies (incl. logins) · Access to all sites"},
      {R"({"name":"A","permissions":["storage"]})", {}, "ok", ""},
      {R"({"name":"A","host_permissions":["https://a.example/*","http://b.example/*","*://*/*"]})",
       {"<all_urls>", "<all_urls>", "<all_urls>"}, "danger",
       "Access to all sites · Access to all sites · Access to all sites"},
      {R"({"name":"A","permissions":["storage","history"],"optional_permissions":["downloads"]})",
       {"history", "downloads"}, "warn", "Read browsing history · Control downloads"},
      // Wrong-typed entries and lists are passed over, the rest still counts.
      {R"({"name":7,"permissions":[{"fileSystem":["write"]},"debugger"],"host_permissions":"x"})",
       {"debugger"}, "warn", "Full browser control (debugger)"},
  };
  // One folder is reused, and each case overwrites the same manifest, so a row reflects only the
  // current text.
  TempDir tmp;
  for (const Case& c : cases) {
    writeText(tmp / "1.0_0/manifest.json", c.manifest);
    auto row = readExtManifest("Chrome", extId('a'), tmp / "1.0_0");
    ASSERT_TRUE(row) << c.manifest;
    EXPECT_EQ(row->Perms, c.perms) << c.manifest;
    EXPECT_EQ(row->Level, c.level) << c.manifest;
    EXPECT_EQ(row->RiskEn, c.riskEn) << c.manifest;
    // With no risky permission, the Hebrew text is a fixed "no dangerous permissions found"
    // message, and the JSON perms field is null rather than an empty array.
    if (c.perms.empty()) {
      EXPECT_EQ(row->RiskHe, "לא נמצאו הרשאות מסוכנות");
      EXPECT_TRUE(toJson(*row)["perms"].is_null());
    }
  }
  // The row's Browser comes from the first argument and its ID from the second, whatever the
  // manifest says.
  writeText(tmp / "1.0_0/manifest.json", R"({"version":"2.1","permissions":["cookies","webRequest"]})");
  auto row = readExtManifest("Edge", extId('b'), tmp / "1.0_0");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, extId('b'));  // no name: the ID
  EXPECT_EQ(row->RiskHe, "קריאת עוגיות (כולל התחברויות) · מעקב וכתיבה של כל התעבורה");
  // The JSON keeps a fixed key order: name, id, version, browser, perms, risk_he, risk_en, level.
  EXPECT_EQ(dumpJson(toJson(*row)),
            "{\"name\":\"" + extId('b') + "\",\"id\":\"" + extId('b') +
                "\",\"version\":\"2.1\",\"browser\":\"Edge\",\"perms\":[\"cookies\",\"webRequest\"],"
                "\"risk_he\":\"קריאת עוגיות (כולל התחברויות) · מעקב וכתיבה של כל התעבורה\","
                "\"risk_en\":\"Read cookies (incl. logins) · Intercept all web traffic\",\"level\":\"warn\"}");
  // Text that does not parse, a top-level array, and an empty file each give no row.
  for (const char* bad : {"{broken", "[1,2]", ""}) {
    writeText(tmp / "1.0_0/manifest.json", bad);
    EXPECT_FALSE(readExtManifest("Chrome", extId('a'), tmp / "1.0_0")) << bad;
  }
}

// A plain name is only trimmed. A __MSG_key__ name is looked up by exact key in en, then in en_US.
// Anything it cannot resolve comes back as given.
TEST(ExtMsgName, LocalesInOrderAndExactKeys) {
  TempDir tmp;
  const fs::path v = tmp / "1.0";
  writeText(v / "_locales/en/messages.json", R"({"appName":{"message":"English"},"Other":{"message":"O"}})");
  writeText(v / "_locales/en_US/messages.json", R"({"usOnly":{"message":"American"},"appName":{"message":"US"}})");
  writeText(v / "_locales/he/messages.json", R"({"heOnly":{"message":"עברית"}})");
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"  __MSG_appName__ ", "English"},
      {"__MSG_usOnly__", "American"},
      {"__MSG_appname__", "__MSG_appname__"},  // the case of a key matters here
      {"__MSG_heOnly__", "__MSG_heOnly__"},    // Hebrew is not a fallback of the audit
      {"__MSG_", "__MSG_"},
      {" Plain Name ", "Plain Name"},
  };
  // appName resolves to English even though en_US defines it too, so en is tried before en_US.
  for (const Case& c : cases) EXPECT_EQ(extMsgName(v, c.name), c.want) << c.name;
  // A locale file of the wrong shape is passed over for the next one.
  writeText(v / "_locales/en/messages.json", R"({"appName":{"message":"English"},"x":"not an entry"})");
  // Once the en file holds a non-object entry, the whole file is skipped and appName comes from
  // en_US.
  EXPECT_EQ(extMsgName(v, "__MSG_appName__"), "US");
}

// One row per browser and extension ID: two Chrome profiles with the same ID give a single Chrome
// row, while Edge gets its own.
TEST(ScanExtensions, OneRowPerBrowserVersionRuleSkipsAndSort) {
  TempDir tmp;
  const fs::path chrome = tmp / "chrome", edge = tmp / "edge";
  auto put = [](const fs::path& ext, const char* version, const std::string& manifest) {
    writeText(ext / version / "manifest.json", manifest);
  };
  // In two Chrome profiles and in Edge.
  put(chrome / "Default/Extensions" / extId('a'), "1.0_0", R"({"name":"shared","permissions":["tabs"]})");
  put(chrome / "Profile 2/Extensions" / extId('a'), "1.0_0", R"({"name":"shared","permissions":["tabs"]})");
  put(edge / "Default/Extensions" / extId('a'), "1.0_0", R"({"name":"shared","permissions":["tabs"]})");
  // 9.0_0 sorts after 10.0_0 by name, so it is the one read.
  put(chrome / "Default/Extensions" / extId('b'), "10.0_0", R"({"name":"Versioned","version":"10"})");
  // The row's Version is the manifest's version field, so it reads 9. Rows whose manifest has no
  // version show it empty.
  put(chrome / "Default/Extensions" / extId('b'), "9.0_0", R"({"name":"Versioned","version":"9"})");
  // A broken manifest in the first profile; the second supplies the row.
  put(chrome / "Default/Extensions" / extId('c'), "1", "{oops");
  put(chrome / "Profile 2/Extensions" / extId('c'), "1",
      R"({"name":"beta","permissions":["cookies","history","proxy"]})");
  put(chrome / "Default/Extensions" / extId('d'), "1", R"({"name":"Alpha","permissions":["debugger","management","tabs"]})");
  // Temp is not 32 characters, so it gives no row, and neither do the folders for e and f.
  put(chrome / "Default/Extensions/Temp", "1", R"({"name":"temp"})");
  fs::create_directories(chrome / "Default/Extensions" / extId('e'));  // no version folder
  put(chrome / "System Profile/Extensions" / extId('f'), "1", "[]");   // not an object

  // Rows sort by level from danger to warn to ok, then by name, then by browser: shared for Chrome
  // comes before shared for Edge.
  const auto rows = scanExtensions({{"Chrome", chrome}, {"Edge", edge}});
  std::vector<std::string> got;
  for (const ExtInfo& r : rows) got.push_back(r.Level + "|" + r.Name + "|" + r.Browser + "|" + r.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"danger|Alpha|Chrome|", "danger|beta|Chrome|", "warn|shared|Chrome|",
                                           "warn|shared|Edge|", "ok|Versioned|Chrome|9"}));
}

}  // namespace
}  // namespace kes
