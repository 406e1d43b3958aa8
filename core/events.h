// The event log (in memory, newest 300) and the alert damping table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace kes {

struct Event {
  std::int64_t ID = 0;
  std::optional<TimePoint> Time;
  std::string Kind;
  std::string Sev;
  std::string He;
  std::string En;
  std::string Path;
  int PID = 0;
  std::string Ref;
  bool Done = false;
};

Json eventJson(const Event& e);

class EventLog {
 public:
  static constexpr std::size_t kMax = 300;
  static constexpr auto kDamping = std::chrono::seconds(600);

  // `notify(title, body)` shows a desktop notification; `notifyOn()` reads
  // the current switch; `now()` is the clock (injected by tests).
  EventLog(std::function<void(const std::string&, const std::string&)> notify,
           std::function<bool()> notifyOn, std::function<TimePoint()> now = Clock::now);

  // Stores a copy under the next number; fills the time when empty.
  Event addEvent(Event e);
  // Logs the event and notifies unless the same kind, path and reference
  // was decided on in the last ten minutes.
  Event alert(Event e);
  // The whole log, newest first.
  std::vector<Event> snapshot() const;
  void markEvent(std::int64_t id);
  std::optional<Event> findEvent(std::int64_t id) const;

 private:
  std::function<void(const std::string&, const std::string&)> notify_;
  std::function<bool()> notifyOn_;
  std::function<TimePoint()> now_;
  mutable std::mutex mu_;
  std::vector<Event> log_;
  std::int64_t next_ = 0;
  std::map<std::string, TimePoint> keys_;
};

}  // namespace kes
