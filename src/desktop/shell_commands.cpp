/*
 * Carries out the page's named shell calls and turns each outcome into a Reply, which pairs a
 * success flag with either a JSON value or an error text. run_shell_call picks the branch by name
 * and passes the "dialog|" group to run_dialog_call. Dialogs answer later through a callback and
 * notifications answer from the worker pool, while opening a target, the data path and autostart
 * answer before the function returns. The bool result is separate from the reply: true means the
 * name was recognised, even if the operation itself failed.
 */
#include "desktop/shell_commands.hpp"

#include "desktop/native_dialogs.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_notify.hpp"
#include "platform/paths.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/updater.hpp"
#include "utils/log.hpp"

namespace corvalen::desktop {
namespace {

constexpr const char* kTarget = "corvalen::desktop::shell";

using shell_calls::text_arg;

// Called without an argument, the value is JSON null, which is the result of operations that have
// nothing to return.
Reply ok(nlohmann::json value = nullptr) { return Reply{true, std::move(value)}; }
Reply fail(std::string message) { return Reply{false, std::move(message)}; }

// Runs `work` on the worker pool and replies from there.
void off_main(std::function<Reply()> work, std::function<void(Reply)> reply) {
  runtime::global_pool().post([work = std::move(work), reply = std::move(reply)]() mutable { reply(work()); });
}

// `target` has passed open_target_refusal.
Reply open_with_system(const std::string& target, GtkWindow* window) {
  std::string uri = target;
  if (target.starts_with('/')) {
    gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!file_uri) return fail("Not allowed to open path " + target);
    // The text is copied into `uri` first, because the GLib string is owned here and freed on the
    // next line.
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    // The message is copied before g_clear_error frees the error that holds it.
    std::string message = error ? error->message : "failed";
    g_clear_error(&error);
    log::warn(kTarget, "无法用系统程序打开 {}: {}", target, message);
    return fail(message);
  }
  return ok();
}

// "dialog|open", "dialog|save", "dialog|message", "dialog|ask", "dialog|confirm": native dialogs
// over the window, answered when the user closes them. Bad arguments are answered at once.
bool run_dialog_call(std::string_view op, const nlohmann::json& args, GtkWindow* window,
                     std::function<void(Reply)>& reply) {
  // Captures a copy of `reply`, since the parameter is only a reference to the caller's object and
  // the dialog's callback must not depend on that object still existing. The original also stays
  // usable for the argument errors below.
  auto answer = [reply](nlohmann::json value) { reply(ok(std::move(value))); };
  if (op == "open") {
    auto options = dialogs::read_open_options(args);
    if (options) show_open_dialog(window, *options, answer);
    else reply(fail(options.error()));
    return true;
  }
  if (op == "save") {
    auto options = dialogs::read_save_options(args);
    if (options) show_save_dialog(window, *options, answer);
    else reply(fail(options.error()));
    return true;
  }
  // An op that matches none of the three kinds leaves `box` empty, and the function then returns
  // false without having called `reply`.
  std::optional<dialogs::BoxKind> box = op == "message" ? std::optional(dialogs::BoxKind::Message)
                                        : op == "ask"   ? std::optional(dialogs::BoxKind::Ask)
                                        : op == "confirm" ? std::optional(dialogs::BoxKind::Confirm)
                                                          : std::nullopt;
  if (!box) return false;
  // GTK returns null for a window without a title, so both that case and a missing window fall
  // back to an empty default title.
  const char* title = window ? gtk_window_get_title(window) : nullptr;
  auto request = dialogs::read_message_box(*box, args, title ? title : "");
  if (!request) {
    reply(fail(request.error()));
  } else {
    // A plain message has no choice to report and answers null; ask and confirm answer true or
    // false.
    show_message_box(window, *request, [reply, box](bool accepted) {
      reply(ok(*box == dialogs::BoxKind::Message ? nlohmann::json(nullptr) : nlohmann::json(accepted)));
    });
  }
  return true;
}

}  // namespace

bool run_shell_call(std::string_view name, const nlohmann::json& args, GtkWindow* window, AppHandle& app,
                    std::function<void(Reply)> reply) {
  // Seven is the length of "dialog|", so "dialog|open" reaches run_dialog_call as "open".
  if (name.starts_with("dialog|")) {
    return run_dialog_call(name.substr(7), args, window, reply);
  }
  // Both permission calls answer with constants and do not consult the desktop.
  if (name == "notification|is_permission_granted") {
    reply(ok(true));
  } else if (name == "notification|request_permission") {
    reply(ok("granted"));
  } else if (name == "notification|notify") {
    std::string title = text_arg(args, "title"), body = text_arg(args, "body");
    // A notification is a courtesy: without a notification service the call still succeeds.
    off_main([title, body] { platform::show_desktop_notification(title, body); return ok(); }, std::move(reply));
  } else if (name == "shell|open") {
    std::string path = text_arg(args, "path");
    // The refusal check must come before open_with_system, which relies on it and does no checking
    // of its own.
    if (auto refusal = shell_calls::open_target_refusal(path)) reply(fail(*refusal));
    else reply(open_with_system(path, window));
  } else if (name == "path|app_data_dir") {
    auto dir = platform::app_data_dir();
    reply(dir ? ok(dir->string()) : fail(dir.error()));
  } else if (name == "autostart|enable") {
    auto program = platform::current_executable();
    // If the program path can't be found, its error takes the place of the autostart result, so
    // one reply line covers both failures.
    auto r = program ? platform::enable_autostart(*program) : std::unexpected(program.error());
    reply(r ? ok() : fail(r.error()));
  } else if (name == "autostart|disable") {
    auto r = platform::disable_autostart();
    reply(r ? ok() : fail(r.error()));
  } else if (name == "autostart|is_enabled") {
    auto r = platform::is_autostart_enabled();
    // Success carries the state itself, so a disabled autostart is a successful reply and not an
    // error.
    reply(r ? ok(*r) : fail(r.error()));
  } else if (updater::run_update_call(name, app, std::move(reply))) {
  } else {
    // `reply` was offered to run_update_call by move in the condition above, so it must not be
    // used here; for the same reason that test has to stay last in the chain.
    return false;
  }
  return true;
}

}  // namespace corvalen::desktop
