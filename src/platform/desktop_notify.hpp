// Desktop notifications through libnotify, i.e. the freedesktop notification service on the
// session bus. Without a session bus or a notification service nothing is shown and nothing is
// logged above Debug. Safe from any thread (calls are serialised).
#pragma once

#include <string_view>

namespace corvalen::platform {

// Posts a notification with the product name as the sender and `body` as plain text (escaped for a
// service that reads markup); false when no service took it.
bool show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace corvalen::platform
