/*
 * Tests the event log's numbering and its cap at the newest 300 events, the ten-minute damping of
 * repeated alerts, marking and lookup, the JSON form of events and RFC 3339 time text. The fixture
 * wires an EventLog to three lambdas. One records each shown notification in `shown`, one reports
 * the `notifyOn` switch, and one reads a clock that tests move by hand. Every time stamp and
 * damping decision therefore depends only on the steps a test takes.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace kes {
using namespace std::chrono_literals;

// Fixed time source: tests add to `t` directly, so stamps and damping windows move only when a
// test says so.
struct FakeClock {
  TimePoint t = TimePoint(std::chrono::seconds(1'800'000'000));
  TimePoint operator()() const { return t; }
};

class EventsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  bool notifyOn = true;
  std::vector<std::string> shown;
  // The log takes a notification sink, a switch query and a clock; the lambdas capture `this`, and
  // the members they read are declared above `log` so they exist before it is built.
  EventLog log{[this](const std::string& title, const std::string& body) { shown.push_back(title + ": " + body); },
               [this] { return notifyOn; }, [this] { return clock(); }};
  // Builds a high-severity file event with fixed texts; only the path and optional reference vary,
  // which is what the damping test uses to tell alerts apart.
  Event ev(std::string path, std::string ref = "") {
    Event e;
    e.Kind = "file";
    e.Sev = "high";
    e.He = "איום";
    e.En = "threat";
    e.Path = std::move(path);
    e.Ref = std::move(ref);
    return e;
  }
};

TEST_F(EventsTest, KeepsTheNewest300UnderFreshNumbers) {
  for (int i = 0; i < 301; ++i) {
    Event e = ev("p");
    // The caller's ID is overwritten: after 301 adds the newest holds 301 and the oldest kept
    // holds 2, so numbering starts at 1 and event 1 was dropped.
    e.ID = 99;
    log.addEvent(e);
  }
  auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 300u);
  EXPECT_EQ(snap.front().ID, 301);
  EXPECT_EQ(snap.back().ID, 2);
  EXPECT_EQ(*snap.front().Time, clock.t);
  // addEvent only records; it does not notify.
  EXPECT_TRUE(shown.empty());

  // However far past the cap, before and after the oldest are let go: only
  // the newest 300 are listed, found and marked.
  for (const std::int64_t total : {599, 600, 601, 1000}) {
    while (log.snapshot().front().ID < total) log.addEvent(ev("p"));
    snap = log.snapshot();
    ASSERT_EQ(snap.size(), 300u) << total;
    EXPECT_EQ(snap.front().ID, total);
    EXPECT_EQ(snap.back().ID, total - 299);
    // At total 600 the kept IDs are 301 to 600, so 300 is gone and 301 is the oldest one still
    // found and markable.
    EXPECT_FALSE(log.findEvent(total - 300)) << total;
    log.markEvent(total - 299);
    EXPECT_TRUE(log.findEvent(total - 299)->Done) << total;
  }
}

TEST_F(EventsTest, DampsTheSameAlertForTenMinutes) {
  log.alert(ev("a"));
  clock.t += 599s;
  log.alert(ev("a"));
  log.alert(ev("a", "other-ref"));
  log.alert(ev("b"));
  clock.t += 2s;  // 601 s after the first decision
  log.alert(ev("a"));
  // Five events are logged. The 599 s repeat of path a is logged but not shown. The other
  // reference, the other path and the repeat at 601 s each notify, so four are shown.
  EXPECT_EQ(log.snapshot().size(), 5u);
  EXPECT_EQ(shown, (std::vector<std::string>{"Kestrane Scanner: איום", "Kestrane Scanner: איום",
                                             "Kestrane Scanner: איום", "Kestrane Scanner: איום"}));
}

TEST_F(EventsTest, ADecisionWithNotificationsOffStillCounts) {
  notifyOn = false;
  log.alert(ev("a"));
  notifyOn = true;
  clock.t += 300s;
  // The first decision was made with notifications off, yet it still opened the ten-minute window,
  // so this repeat at 300 s is damped.
  log.alert(ev("a"));
  EXPECT_TRUE(shown.empty());
}

TEST_F(EventsTest, MarkAndFind) {
  auto e = log.addEvent(ev("a"));
  // IDs 0 and 12345 name no event, so marking them changes nothing.
  log.markEvent(0);
  log.markEvent(12345);
  EXPECT_FALSE(log.findEvent(e.ID)->Done);
  log.markEvent(e.ID);
  EXPECT_TRUE(log.findEvent(e.ID)->Done);
  EXPECT_FALSE(log.findEvent(777));
  Json j = eventJson(*log.findEvent(e.ID));
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["path"], "a");
  // Unset optional members are left out of the JSON.
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_FALSE(j.contains("ref"));
}

TEST(Time, Rfc3339WithZoneAndTrimmedFraction) {
  ::setenv("TZ", "Asia/Jerusalem", 1);
  ::tzset();
  // 2026-12-15 06:41:20 UTC is 08:41:20 in winter time (+02:00).
  TimePoint t = TimePoint(std::chrono::seconds(1797316880));
  EXPECT_EQ(rfc3339(t), "2026-12-15T08:41:20+02:00");
  // The fraction keeps only significant digits: 500 ms gives .5, while 123456789 ns keeps all
  // nine.
  EXPECT_EQ(rfc3339(t + std::chrono::milliseconds(500)), "2026-12-15T08:41:20.5+02:00");
  EXPECT_EQ(rfc3339(t + std::chrono::nanoseconds(123456789)), "2026-12-15T08:41:20.123456789+02:00");
  // Summer time: +03:00.
  EXPECT_EQ(rfc3339(TimePoint(std::chrono::seconds(1781250000))).substr(19), "+03:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // In UTC the offset is written as Z.
  EXPECT_EQ(rfc3339(t), "2026-12-15T06:41:20Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace kes
