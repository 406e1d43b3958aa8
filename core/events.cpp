#include "core/events.h"

#include <algorithm>

namespace kes {

namespace {

// An event's time as the answer writes it; the zero time while unset.
Json timeJson(const std::optional<TimePoint>& t) {
  return t ? rfc3339(*t) : std::string("0001-01-01T00:00:00Z");
}

// An event's fields in answer order; the optional ones only when set.
constexpr auto kEventFields = std::tuple{
    field("id", &Event::ID),
    field("time", &Event::Time, timeJson),
    field("kind", &Event::Kind),
    field("sev", &Event::Sev),
    field("he", &Event::He),
    field("en", &Event::En),
    field("path", &Event::Path, Omit::whenEmpty),
    field("pid", &Event::PID, Omit::whenEmpty),
    field("ref", &Event::Ref, Omit::whenEmpty),
    field("done", &Event::Done, Omit::whenEmpty),
};

}  // namespace

Json eventJson(const Event& e) { return encodeFields(e, kEventFields); }

EventLog::EventLog(std::function<void(const std::string&, const std::string&)> notify,
                   std::function<bool()> notifyOn, std::function<TimePoint()> now)
    : notify_(std::move(notify)), notifyOn_(std::move(notifyOn)), now_(std::move(now)) {}

Event EventLog::addEvent(Event e) {
  std::lock_guard lk(mu_);
  e.ID = ++next_;
  if (!e.Time) e.Time = now_();
  log_.push_back(std::move(e));
  // The oldest leave a cap's worth at a time: erasing one at the front
  // moved the whole log along for every event past the cap. Only the
  // newest kMax count as logged.
  if (log_.size() >= 2 * kMax) log_.erase(log_.begin(), log_.end() - static_cast<long>(kMax));
  return log_.back();
}

Event EventLog::alert(Event e) {
  Event stored = addEvent(std::move(e));
  const std::string key = stored.Kind + "|" + stored.Path + "|" + stored.Ref;
  bool due = false;
  {
    std::lock_guard lk(mu_);
    TimePoint now = now_();
    auto it = keys_.find(key);
    if (it == keys_.end() || now - it->second > kDamping) {
      due = true;
      keys_[key] = now;
    }
  }
  if (due && notifyOn_ && notifyOn_() && notify_) notify_("Kestrane Scanner", stored.He);
  return stored;
}

std::vector<Event> EventLog::snapshot() const {
  std::lock_guard lk(mu_);
  return {log_.rbegin(), log_.rbegin() + static_cast<long>(std::min(log_.size(), kMax))};
}

void EventLog::markEvent(std::int64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = log_.end() - static_cast<long>(std::min(log_.size(), kMax)); it != log_.end(); ++it)
    if (it->ID == id) it->Done = true;
}

std::optional<Event> EventLog::findEvent(std::int64_t id) const {
  std::lock_guard lk(mu_);
  for (auto it = log_.end() - static_cast<long>(std::min(log_.size(), kMax)); it != log_.end(); ++it)
    if (it->ID == id) return *it;
  return std::nullopt;
}

}  // namespace kes
