// The spawning helper, the ticker and the worker list.
#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kes {
namespace {
using namespace std::chrono_literals;

// Waits for `pred` under `mu`, failing the test after `ms`.
template <class Pred>
void waitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred, const char* what,
               std::chrono::milliseconds ms = 10s) {
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, ms, pred)) << "timed out waiting for " << what;
}

TEST(Spawn, RunsTheTaskAndATaskThatThrowsEndsOnlyItself) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  ASSERT_TRUE(spawn([&] {
    std::lock_guard lk(mu);
    ++done;
    cv.notify_all();
    throw std::runtime_error("inside the task");
  }));
  ASSERT_TRUE(spawn([&] {
    std::lock_guard lk(mu);
    ++done;
    cv.notify_all();
  }));
  waitUntil(mu, cv, [&] { return done == 2; }, "both tasks");
}

TEST(Ticker, WaitsItsPeriodUnlessWokenAndStopsForGood) {
  Ticker t(1h);
  std::thread waker([&] { t.wake(); });
  EXPECT_TRUE(t.wait());  // woken long before the hour
  waker.join();
  t.wake();  // a wake before the wait is not lost
  EXPECT_TRUE(t.wait());

  Ticker quick(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quick.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1ms);

  std::thread stopper([&] { t.stop(); });
  EXPECT_FALSE(t.wait());
  stopper.join();
  EXPECT_FALSE(t.wait());
  EXPECT_TRUE(t.stopped());
}

TEST(Workers, PassesRunOnTheirTickerWithTheInjectedTimeAndStopEndsThem) {
  const TimePoint fixed = TimePoint{} + 1000h;
  Workers workers([&] { return fixed; });
  std::mutex mu;
  std::condition_variable cv;
  int slow = 0, later = 0, blocking = 0, failing = 0;
  std::vector<TimePoint> seen;
  bool unblock = false;
  auto bump = [&](int& n) {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  };
  std::vector<Worker> list;
  // Runs at once, then once an hour: only wakes make more passes.
  list.push_back({"slow", 1h, true, [&](TimePoint now) {
                    {
                      std::lock_guard lk(mu);
                      seen.push_back(now);
                    }
                    bump(slow);
                  },
                  nullptr});
  // Waits one period before its first pass.
  list.push_back({"later", 1h, false, [&](TimePoint) { bump(later); }, nullptr});
  // Blocks on its own work until told to stop.
  list.push_back({"blocking", 0ms, true,
                  [&](TimePoint) {
                    bump(blocking);
                    std::unique_lock lk(mu);
                    cv.wait(lk, [&] { return unblock; });
                  },
                  [&] {
                    std::lock_guard lk(mu);
                    unblock = true;
                    cv.notify_all();
                  }});
  // A pass that throws is simply tried again at its next tick.
  list.push_back({"failing", 1h, true, [&](TimePoint) {
                    bump(failing);
                    throw std::runtime_error("pass failed");
                  },
                  nullptr});
  ASSERT_TRUE(workers.start(std::move(list)));
  EXPECT_EQ(workers.names(), (std::vector<std::string>{"slow", "later", "blocking", "failing"}));

  waitUntil(mu, cv, [&] { return slow == 1 && blocking == 1 && failing == 1; }, "first passes");
  workers.wake("slow");
  workers.wake("failing");
  waitUntil(mu, cv, [&] { return slow == 2 && failing == 2; }, "woken passes");
  workers.wake("later");
  waitUntil(mu, cv, [&] { return later == 1; }, "the delayed first pass");

  workers.stopAll();  // returns only once every loop has ended
  std::lock_guard lk(mu);
  EXPECT_EQ(slow, 2);
  EXPECT_EQ(blocking, 1);
  EXPECT_EQ(seen, (std::vector<TimePoint>{fixed, fixed}));
}

}  // namespace
}  // namespace kes
