/*
 * Runs background work on detached threads started only through spawn. Workers::start wraps each
 * Worker in a shared Running record whose loop alternates a pass and a Ticker wait. wake, names
 * and stopAll reach the loops through that record list under mu_. Each thread holds a share of its
 * record. stopAll stops every ticker and then waits on each record's ended flag.
 */
#include "core/worker.h"

#include <system_error>
#include <thread>

namespace kes {

bool spawn(std::function<void()> task) noexcept {
  try {
    // Exceptions from the task are caught here, so none can escape the noexcept thread body and
    // terminate the process.
    std::thread([t = std::move(task)]() noexcept {
      try {
        t();
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (...) {
    // std::system_error when no thread can be had, bad_alloc for the copy.
    return false;
  }
}

bool Ticker::wait() {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, period_, [this] { return woken_ || stopped_; });
  // A wake that arrives before this wait stays set, so the wait returns at once. Clearing woken_
  // means each wake ends only one wait.
  woken_ = false;
  return !stopped_;
}

void Ticker::wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Ticker::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Ticker::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

struct Workers::Running {
  Worker worker;
  Ticker ticker;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // worker is declared before ticker, so worker.period is already in place when the ticker is
  // built from it.
  explicit Running(Worker w) : worker(std::move(w)), ticker(worker.period) {}
};

Workers::~Workers() = default;

bool Workers::start(std::vector<Worker> list) {
  bool all = true;
  for (auto& w : list) {
    auto r = std::make_shared<Running>(std::move(w));
    auto loop = [r, now = now_] {
      struct Ended {
        Running& r;
        // This runs on every way out of the loop, so stopAll's wait for ended cannot hang on a
        // loop that has already returned.
        ~Ended() {
          std::lock_guard lk(r.mu);
          r.ended = true;
          r.cv.notify_all();
        }
      } ended{*r};
      if (!r->worker.atOnce && !r->ticker.wait()) return;
      for (;;) {
        try {
          r->worker.pass(now());
        } catch (...) {
          // A failed pass is tried again at the next tick.
        }
        // With a zero period, wait would return at once, so only the stop flag is checked and
        // passes run back to back. Otherwise, a stop during the wait ends the loop.
        if (r->worker.period.count() == 0 ? r->ticker.stopped() : !r->ticker.wait()) return;
      }
    };
    if (!spawn(loop)) {
      all = false;
      continue;
    }
    std::lock_guard lk(mu_);
    running_.push_back(std::move(r));
  }
  return all;
}

void Workers::wake(const std::string& name) {
  std::lock_guard lk(mu_);
  for (auto& r : running_)
    if (r->worker.name == name) r->ticker.wake();
}

void Workers::stopAll() {
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard lk(mu_);
    all = running_;
  }
  for (auto& r : all) {
    r->ticker.stop();
    if (r->worker.stop) r->worker.stop();
  }
  for (auto& r : all) {
    std::unique_lock lk(r->mu);
    r->cv.wait(lk, [&] { return r->ended; });
  }
}

std::vector<std::string> Workers::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : running_) out.push_back(r->worker.name);
  return out;
}

}  // namespace kes
