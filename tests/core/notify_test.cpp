/*
 * Tests the desktop notifier. A toast script is built with both texts as single-quoted literals.
 * Otherwise a `notify-send` helper found on PATH is run with the title and body as separate
 * arguments. The Notifier checks its switch on each call, starts the helper without blocking the
 * caller and must end a helper still running after five seconds. The tests put a scripted
 * `notify-send` in a temporary PATH folder so they can observe its arguments and lifetime.
 */
#include "core/notify.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/tempdir.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Toast, TextsAreLiteralsThatRunNothing) {
  const std::string s = toastScript("Kestrane Scanner", "it's $(evil) `x` \"q\" \u2019");
  EXPECT_NE(s.find("CreateTextNode('Kestrane Scanner')"), std::string::npos);
  // A plain apostrophe and the right single quotation mark are both doubled, so neither ends the
  // literal; $(...), backticks and double quotes stay as plain text.
  EXPECT_NE(s.find("CreateTextNode('it''s $(evil) `x` \"q\" \u2019\u2019')"), std::string::npos);
  EXPECT_NE(s.find("CreateToastNotifier('Kestrane Scanner')"), std::string::npos);
  EXPECT_NE(s.find("ToastText02"), std::string::npos);
}

// Polls every 20 ms until the condition holds or the limit passes, then checks once more so a late
// success still counts.
static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto t = 0ms; t < limit; t += 20ms) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(Notifier, PassesBothTextsAsTheyAreAndOnlyWhenOn) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  const fs::path log = bin / "log.txt";
  test::writeScript(bin.path(), "notify-send",
                    "for a in \"$@\"; do printf '<%s>' \"$a\" >> '" + log.string() + "'; done\n");
  bool on = false;
  Notifier n([&on] { return on; });
  // With the switch off nothing runs, so the log ends up holding only the second call.
  n.notify("Kestrane", "off");
  on = true;
  n.notify("Kestrane Scanner", "קובץ $HOME `id` it's");
  ASSERT_TRUE(waitFor([&] { return !test::readText(log).empty(); }, 5s));
  // Extra wait so that any late or second write would appear before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::readText(log), "<Kestrane Scanner><קובץ $HOME `id` it's>");
}

TEST(Notifier, AHungHelperIsKilledAfterFiveSeconds) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  const fs::path pidFile = bin / "pid";
  const fs::path alive = bin / "alive";
  // The helper writes a mark every 100 ms while it lives.
  test::writeScript(bin.path(), "notify-send",
                    "echo $$ > '" + pidFile.string() + "'\nwhile :; do : > '" + alive.string() +
                        "'; /bin/sleep 0.1; done\n");
  Notifier n([] { return true; });
  auto t0 = std::chrono::steady_clock::now();
  n.notify("t", "b");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);  // never blocks the caller
  ASSERT_TRUE(waitFor([&] { return fs::exists(alive); }, 3s));
  // Six seconds covers the five-second limit; the mark is then removed, and a helper still alive
  // would recreate it within 100 ms.
  std::this_thread::sleep_for(6s);
  fs::remove(alive);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(alive)) << "helper still running after 5 s";
}

}  // namespace kes
