// The GTK 3 + WebKitGTK 4.1 desktop shell: the window "main" with the embedded page on the app
// scheme, the IPC script message handler, events to the page, the tray, dialogs and notifications.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace corvalen::desktop {

// The desktop shell, or null when GTK cannot open a display.
std::unique_ptr<Shell> make_desktop_shell();

}  // namespace corvalen::desktop
