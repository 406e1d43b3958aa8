// Background workers: the one way the program starts a thread, a ticker a
// worker's loop sleeps on, and the list every long-lived worker is started
// from. A worker is a single pass plus a thin loop; the loop waits on its
// ticker, which shutdown and tests can wake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace kes {

// Starts `task` on a thread of its own that nobody joins. False when the
// system refused a thread (a per-user limit, say): the task is not run and
// the process goes on. A failure inside the task ends the task only.
bool spawn(std::function<void()> task) noexcept;

// A period to sleep on that can be cut short.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period) : period_(period) {}
  // Sleeps one period, or less when woken; false once stopped.
  bool wait();
  // Ends the current (or next) wait at once: the next pass runs now.
  void wake();
  // Ends every wait for good.
  void stop();
  bool stopped() const;

 private:
  std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopped_ = false;
};

// One long-lived worker: `pass` runs once per period with the time of the
// pass (`atOnce`: the first pass right away, else after one period). A
// period of zero runs passes back to back: for passes that block on their
// own work (a queue, a change watch) and come back when there is more.
// `stop` ends a pass that is blocked on its own work.
struct Worker {
  std::string name;
  std::chrono::milliseconds period{0};
  bool atOnce = true;
  std::function<void(TimePoint now)> pass;
  std::function<void()> stop;
};

// The process's workers, started from one list and in its order.
class Workers {
 public:
  explicit Workers(std::function<TimePoint()> now = Clock::now) : now_(std::move(now)) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts each worker's loop on a thread of its own; false when a thread
  // could not be started (the others run regardless).
  bool start(std::vector<Worker> list);
  // Runs the next pass of the named worker now (tests).
  void wake(const std::string& name);
  // Ends every loop after its current pass and waits for them (tests; the
  // program itself never stops its workers one by one).
  void stopAll();
  // The names of the started workers, in start order.
  std::vector<std::string> names() const;

 private:
  struct Running;
  std::function<TimePoint()> now_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Running>> running_;
};

}  // namespace kes
