// Desktop notifications: fire and forget, gated by the notify switch.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kes {

// The PowerShell script that shows a toast with `title` and `body`, both
// written as single-quoted literals so nothing in them is expanded or run.
std::string toastScript(const std::string& title, const std::string& body);

struct NotifyCommand {
  std::string program;
  std::vector<std::string> args;
};
// The command that shows the notification on this system: the toast script
// through PowerShell on Windows, notify-send elsewhere.
NotifyCommand notifyCommand(const std::string& title, const std::string& body);

class Notifier {
 public:
  // `enabled()` reads the notify switch at each call.
  explicit Notifier(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}
  // Returns at once; the helper is killed if still running after 5 s.
  void notify(const std::string& title, const std::string& body) const;

 private:
  std::function<bool()> enabled_;
};

}  // namespace kes
