/*
 * Builds the command that shows a desktop notification and runs it away from the caller's thread.
 * On Windows the title and body are placed in a PowerShell toast script; elsewhere they go to
 * notify-send as two arguments. Notifier::notify checks its switch, builds the command and hands
 * it to spawn, so a slow or failing helper never holds up the caller.
 */
#include "core/notify.h"


#include "core/cmd.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace kes {
using namespace std::chrono_literals;

std::string toastScript(const std::string& title, const std::string& body) {
  // Errors are silenced and each "> $null" discards a call's output, so the hidden console prints
  // nothing. The two-line template's first text element takes the title and the second takes the
  // body.
  return "$ErrorActionPreference='SilentlyContinue';"
         "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
         "ContentType = WindowsRuntime] > $null;"
         "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
         "ContentType = WindowsRuntime] > $null;"
         "$x = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
         "[Windows.UI.Notifications.ToastTemplateType]::ToastText02);"
         "$t = $x.GetElementsByTagName('text');"
         "$t.Item(0).AppendChild($x.CreateTextNode(" +
         psQuote(title) +
         ")) > $null;"
         "$t.Item(1).AppendChild($x.CreateTextNode(" +
         psQuote(body) +
         ")) > $null;"
         "$n = [Windows.UI.Notifications.ToastNotification]::new($x);"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
         "'Kestrane Scanner').Show($n);";
}

NotifyCommand notifyCommand(const std::string& title, const std::string& body) {
  if constexpr (platform::kWindows) {
    return {"powershell",
            {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
             toastScript(title, body)}};
  }
  // Separate arguments: no shell ever sees the texts.
  return {"notify-send", {title, body}};
}

void Notifier::notify(const std::string& title, const std::string& body) const {
  // An empty switch function means there is no gate, and every call notifies.
  if (enabled_ && !enabled_()) return;
  NotifyCommand cmd = notifyCommand(title, body);
  (void)spawn([cmd = std::move(cmd)] {
    (void)platform::startDetached(cmd.program, cmd.args, true, 5s);
  });
}

}  // namespace kes
