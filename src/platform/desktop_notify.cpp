#include "platform/desktop_notify.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/paths.hpp"
#include "utils/log.hpp"

namespace corvalen::platform {

bool show_desktop_notification(std::string_view title, std::string_view body) {
  static std::mutex mutex;  // libnotify keeps process-wide state without locks of its own
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(kProductName)) return false;
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.empty() ? nullptr : b.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  if (!shown) {
    log::debug("corvalen::platform::desktop_notify", "桌面通知未显示: {}", error ? error->message : "");
    g_clear_error(&error);
  }
  g_object_unref(n);
  return shown;
}

}  // namespace corvalen::platform
