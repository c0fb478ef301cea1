// The shell's native dialogs: GTK file choosers for opening and saving and GTK message boxes, each
// modal over its window and answered through a callback when the user closes it (the main loop
// keeps running meanwhile). What the user chose in an open dialog joins the file scope, so that
// the page can read and show it. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "shell/dialog_options.hpp"

namespace corvalen::desktop {

// Shows an open dialog; `done` gets the page's answer (dialogs::open_answer).
void show_open_dialog(GtkWindow* parent, const dialogs::OpenOptions& options, std::function<void(nlohmann::json)> done);

// Shows a save dialog (asking before it replaces a file); `done` gets the chosen path, or null.
void show_save_dialog(GtkWindow* parent, const dialogs::SaveOptions& options, std::function<void(nlohmann::json)> done);

// A message box of `request` (not yet shown): the other button, when there is one, answers
// GTK_RESPONSE_CANCEL, the accepting one GTK_RESPONSE_ACCEPT.
GtkWidget* new_message_box(GtkWindow* parent, const DialogRequest& request);

// Shows the message box; `done` gets whether the accepting button was chosen.
void show_message_box(GtkWindow* parent, const DialogRequest& request, std::function<void(bool)> done);

// The answer a test injected through CORVALEN_DIALOG_ANSWER for a message box, logged with the box;
// none when the user is to be asked.
std::optional<bool> injected_answer(const DialogRequest& request);

}  // namespace corvalen::desktop
