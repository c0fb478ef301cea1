/*
 * Shows GTK choosers and message boxes without blocking and reports the outcome through a
 * callback. Each show function builds its widget, attaches a one-time response handler and returns
 * while the dialog is still open. The handler works in two steps: it reads the answer from the
 * live widget, then, once the widget is destroyed, runs the closure that calls the caller's
 * callback. A message box can also be answered from the environment; then no widget is built and
 * the callback runs before the show function returns.
 */
#include "desktop/native_dialogs.hpp"

#include <memory>
#include <string>
#include <vector>

#include "platform/file_scope.hpp"
#include "utils/log.hpp"

namespace corvalen::desktop {
namespace {

constexpr const char* kTarget = "corvalen::desktop::dialog";

// Connects the one "response" handler of `dialog`: `on_response(dialog, response)` runs once, then
// the dialog is destroyed. The handler's state lives as long as the connection.
template <typename F>
void on_response_once(GtkWidget* dialog, F on_response) {
  // Heap state owned by the signal connection, whose destroy notifier deletes it.
  struct State {
    F on_response;
    bool answered = false;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* state = static_cast<State*>(data);
        // A further response must stop here, because the first run moves the caller's callback out
        // of on_response.
        if (state->answered) return;
        state->answered = true;
        // Read before the dialog goes: the chooser's files are gone with it.
        auto finish = state->on_response(GTK_WIDGET(d), response);
        gtk_widget_destroy(GTK_WIDGET(d));
        // The closure owns its captures, so it needs neither the state nor the widget, and the
        // callback runs with the dialog already gone.
        finish();
      }),
      new State{std::move(on_response)}, [](gpointer p, GClosure*) { delete static_cast<State*>(p); }, GConnectFlags{});
}

// An empty list adds no filter, so the chooser shows files of every type.
void add_filters(GtkFileChooser* chooser, const std::vector<dialogs::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) {
      gtk_file_filter_add_pattern(filter, dialogs::extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Closing the window yields a response other than GTK_RESPONSE_ACCEPT, so the handlers test for
// that one value and treat the rest as cancelling.
GtkWidget* new_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                       const char* accept_label) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                  accept_label, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The results are handled as file system paths, so only local files may be picked.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  return dialog;
}

std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
  // The caller of the GTK function owns both the list and its strings, so both are freed once
  // copied.
  g_slist_free_full(names, g_free);
  return paths;
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const dialogs::OpenOptions& options, std::function<void(nlohmann::json)> done) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = new_chooser(parent, options.title.value_or(options.directory ? "选择文件夹" : "打开文件"),
                                  action, options.directory ? "选择" : "打开");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options.filters);
  if (options.default_path) {
    // With the error_code overloads a missing or unreadable path tests false instead of throwing.
    // A folder is opened, an existing file is selected, and for anything else the chooser keeps
    // its own starting place.
    std::error_code ec;
    if (std::filesystem::is_directory(*options.default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    } else if (std::filesystem::exists(*options.default_path, ec)) {
      gtk_file_chooser_select_filename(chooser, options.default_path->c_str());
    }
  }
  on_response_once(dialog, [multiple = options.multiple, recursive = options.recursive,
                            done = std::move(done)](GtkWidget* d, gint response) mutable {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_files(GTK_FILE_CHOOSER(d));
    // Trimming comes before granting, so that no path outside the answer joins the file scope.
    if (!multiple && paths.size() > 1) paths.resize(1);
    // Granted before the callback runs, so the page can read the files as soon as it learns their
    // paths. After a cancel the list is empty and nothing is granted.
    for (const auto& p : paths) platform::grant_chosen_path(p, recursive);
    return [done = std::move(done), answer = dialogs::open_answer(paths, multiple)] { done(answer); };
  });
  gtk_widget_show(dialog);
}

void show_save_dialog(GtkWindow* parent, const dialogs::SaveOptions& options, std::function<void(nlohmann::json)> done) {
  GtkWidget* dialog = new_chooser(parent, options.title.value_or("保存文件"), GTK_FILE_CHOOSER_ACTION_SAVE, "保存");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path) {
    auto start = dialogs::save_start(*options.default_path);
    if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
    if (!start.name.empty()) gtk_file_chooser_set_current_name(chooser, start.name.c_str());
  }
  on_response_once(dialog, [done = std::move(done)](GtkWidget* d, gint response) mutable {
    // Stays null on a cancel, and also when the chooser has no file name to give.
    nlohmann::json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        answer = std::string(name);
        g_free(name);
      }
    }
    return [done = std::move(done), answer = std::move(answer)] { done(answer); };
  });
  gtk_widget_show(dialog);
}

GtkWidget* new_message_box(GtkWindow* parent, const DialogRequest& request) {
  GtkMessageType type = request.kind == DialogRequest::Kind::Error     ? GTK_MESSAGE_ERROR
                        : request.kind == DialogRequest::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                       : GTK_MESSAGE_INFO;
  // The message is passed as an argument to "%s", so a percent sign in it, as in "50% done", is
  // shown literally.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (request.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

void show_message_box(GtkWindow* parent, const DialogRequest& request, std::function<void(bool)> done) {
  // An injected answer calls back synchronously, so callers must be ready for that before this
  // returns.
  if (auto injected = injected_answer(request)) {
    done(*injected);
    return;
  }
  GtkWidget* dialog = new_message_box(parent, request);
  on_response_once(dialog, [done = std::move(done)](GtkWidget*, gint response) mutable {
    return [done = std::move(done), accepted = response == GTK_RESPONSE_ACCEPT] { done(accepted); };
  });
  gtk_widget_show(dialog);
}

std::optional<bool> injected_answer(const DialogRequest& request) {
  auto injected = dialog_answer_from_env();
  if (injected) {
    // Logs the label of the button the answer stands for. With no cancel label, an injected false
    // logs ok_label, yet false is still returned.
    log::info(kTarget, "[对话框] {}: {} → {}", request.title, request.message,
              *injected ? request.ok_label : request.cancel_label.value_or(request.ok_label));
  }
  return injected;
}

}  // namespace corvalen::desktop
