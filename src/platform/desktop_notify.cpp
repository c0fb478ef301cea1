#include "platform/desktop_notify.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/paths.hpp"
#include "utils/log.hpp"

namespace corvalen::platform {
namespace {

// Whether the notification service reads the body as markup ("body-markup" among its abilities).
bool service_reads_body_markup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

bool show_desktop_notification(std::string_view title, std::string_view body) {
  static std::mutex mutex;  // libnotify keeps process-wide state without locks of its own
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(kProductName)) return false;
  std::string t(title), b(body);
  // The body is plain text; a service that reads markup would drop or misread "<", "&" in it.
  if (!b.empty() && service_reads_body_markup()) {
    gchar* escaped = g_markup_escape_text(b.data(), static_cast<gssize>(b.size()));
    b = escaped;
    g_free(escaped);
  }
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
