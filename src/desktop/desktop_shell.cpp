#include "desktop/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/native_dialogs.hpp"
#include "desktop/page_view.hpp"
#include "desktop/shell_commands.hpp"
#include "desktop/tray.hpp"
#include "utils/json_text.hpp"
#include "platform/paths.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/heap.hpp"
#include "utils/log.hpp"

namespace corvalen::desktop {
namespace {

constexpr const char* kTarget = "corvalen::desktop";

class DesktopShell;

// The page's messages, taken up one after another in the order they came on a thread of the
// shell's own, so that the window thread only hands them over: their parsing and dispatch (and an
// inline command's body) run here, and a task command runs on the command workers beside the
// others, as it does under the bridge. A thread of its own rather than a job on the workers, so that
// a message never waits behind the workers' queue (task commands blocked on the network). Messages
// still queued when the shell ends are dropped with the window; the one running is waited for.
class MessageLane {
 public:
  MessageLane() : thread_([this](std::stop_token stop) { run(stop); }) {}
  MessageLane(const MessageLane&) = delete;
  MessageLane& operator=(const MessageLane&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      runtime::detail::run_logged(task);
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last: it starts once the rest is there, and is stopped and joined first
};

// The handle the core holds: every window operation is carried to the main loop.
class DesktopAppHandle final : public AppHandle {
 public:
  explicit DesktopAppHandle(DesktopShell& shell) : shell_(shell) {}
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void activate_window(std::string_view label) override;
  void request_exit(int code) override;
  bool show_dialog(const DialogRequest& request) override;

 private:
  DesktopShell& shell_;
};

struct Window {
  GtkWidget* widget;
  WebKitWebView* view;
  bool intercept_close = false;  // the page asked to decide on close requests itself
};

class DesktopShell final : public Shell {
 public:
  DesktopShell() : app_(*this) {}

  AppHandle& app() override { return app_; }

  std::expected<void, std::string> create_main_window(const MainWindowOptions& options) override;
  std::expected<void, std::string> build_tray() override;
  int run(SetupStep setup, std::function<void()> on_exit) override;

  // Main thread only, from here on.
  void emit_to_pages(const std::string& script) {
    for (auto& [label, w] : windows_) run_page_script(w.view, script);
  }
  void activate(const std::string& label);
  void quit(int code);
  bool ask(const DialogRequest& request);

 private:
  void on_page_message(const std::string& label, std::string message);
  void handle_page_message(const std::string& label, const std::string& message);
  void answer(const std::string& label, const std::string& command, const nlohmann::json& id, Reply reply,
              bool large = false);
  void deliver_reply(const std::string& label, const std::string& command, bool ok,
                     std::vector<std::string> scripts, bool large);
  void run_reply_script(const std::string& label, const std::string& command, bool ok, const std::string& script);
  void on_window_destroyed(const std::string& label);
  bool on_close_request(const std::string& label);
  Reply run_window_call(Window& window, std::string_view op, const nlohmann::json& args);
  void run_page_shell_call(const std::string& label, const std::string& command, const nlohmann::json& id,
                           const nlohmann::json& args);

  DesktopAppHandle app_;
  std::map<std::string, Window> windows_;
  GdkPixbuf* icon_ = nullptr;
  std::optional<int> exit_code_;
  bool smoke_started_ = false;
  // Last, so that it is stopped and joined before the rest goes: its messages use the shell.
  MessageLane messages_;
};

void DesktopAppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  run_on_main_thread([this, script = event_script(event, payload)] { shell_.emit_to_pages(script); });
}

void DesktopAppHandle::activate_window(std::string_view label) {
  run_on_main_thread([this, l = std::string(label)] { shell_.activate(l); });
}

void DesktopAppHandle::request_exit(int code) {
  run_on_main_thread([this, code] { shell_.quit(code); });
}

bool DesktopAppHandle::show_dialog(const DialogRequest& request) {
  if (auto injected = injected_answer(request)) return *injected;
  if (on_main_thread()) return shell_.ask(request);
  // A command on a worker waits for the user; the box itself lives on the main loop.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  run_on_main_thread([this, request, answer] { answer->set_value(shell_.ask(request)); });
  return future.get();
}

std::expected<void, std::string> DesktopShell::create_main_window(const MainWindowOptions& options) {
  if (windows_.contains(options.label)) return std::unexpected(fmt::format("窗口 {} 已存在", options.label));
  const std::string label = options.label;
  WebKitWebView* view = create_page_view(
      options, [this, label](WebKitWebView*, std::string message) { on_page_message(label, std::move(message)); });

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view), options.min_width, options.min_height);
  if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  struct Closing {
    DesktopShell* shell;
    std::string label;
  };
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* c = static_cast<Closing*>(data);
                          c->shell->on_window_destroyed(c->label);
                        }),
                        new Closing{this, label}, [](gpointer p, GClosure*) { delete static_cast<Closing*>(p); },
                        GConnectFlags{});

  g_signal_connect_data(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          auto* c = static_cast<Closing*>(data);
                          return c->shell->on_close_request(c->label);
                        }),
                        new Closing{this, label}, [](gpointer p, GClosure*) { delete static_cast<Closing*>(p); },
                        GConnectFlags{});

  windows_[label] = Window{window, view};
  load_app_page(view, options.url);
  gtk_widget_show_all(window);
  return {};
}

std::expected<void, std::string> DesktopShell::build_tray() {
  if (!icon_) {
    log::warn(kTarget, "default_window_icon 未设置，跳过托盘图标");
    return {};
  }
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return build_app_indicator(icon_, *data_dir, [this](std::string_view id) {
    if (id == "show") activate("main");
    else if (id == "quit") quit(0);
  });
}

int DesktopShell::run(SetupStep setup, std::function<void()> on_exit) {
  mark_main_thread();
  heap::configure_for_requests();
  icon_ = default_window_icon();
  if (icon_) gtk_window_set_default_icon(icon_);

  bool setup_failed = false;
  struct SetupRun {
    SetupStep* setup;
    bool* failed;
    DesktopShell* shell;
  } setup_run{&setup, &setup_failed, this};
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<SetupRun*>(data);
        if (auto r = (*s->setup)(); !r) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          *s->failed = true;
          s->shell->quit(1);
        }
        return G_SOURCE_REMOVE;
      },
      &setup_run, nullptr);

  gtk_main();
  if (setup_failed) return 1;
  on_exit();
  return exit_code_.value_or(0);
}

void DesktopShell::activate(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  GtkWindow* window = GTK_WINDOW(it->second.widget);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  log::info(kTarget, "[单实例] 激活窗口 {}", label);
}

void DesktopShell::quit(int code) {
  if (!exit_code_) exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool DesktopShell::ask(const DialogRequest& request) {
  auto main = windows_.find("main");
  GtkWidget* dialog = new_message_box(main != windows_.end() ? GTK_WINDOW(main->second.widget) : nullptr, request);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

// Main thread: the message is handed over as it came.
void DesktopShell::on_page_message(const std::string& label, std::string message) {
  messages_.post([this, label, message = std::move(message)] { handle_page_message(label, message); });
}

// The message lane, in the order the messages came.
void DesktopShell::handle_page_message(const std::string& label, const std::string& message) {
  std::vector<json_text::DuplicateMember> duplicates;
  // The nesting limit counts from the argument values, which the message holds two levels down
  // (the message, its "args"), as the bridge counts them: a record stored at the limit can be sent
  // back as an argument.
  auto parsed = json_text::parse(message,
                                 json_text::ParseOptions{.max_depth = json_text::kMaxDepth + 2, .duplicates = &duplicates});
  nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (request.is_discarded() || !request.is_object() || !request.contains("id") || !request["command"].is_string()) {
    if (!parsed && parsed.error().kind == json_text::ParseFailure::TooDeep)
      log::warn(kTarget, "[IPC] 已忽略格式不正确的消息: {}", json_text::too_deep_message());
    else
      log::warn(kTarget, "[IPC] 已忽略格式不正确的消息");
    if (request.is_object() && request.contains("id")) {
      answer(label, "", request["id"], Reply{false, "invalid IPC message"});
    }
    return;
  }
  nlohmann::json id = request["id"];
  std::string command = request["command"];
  nlohmann::json args = request.value("args", nlohmann::json::object());
  request = nullptr;
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    answer(label, command, id, Reply{false, fmt::format("the arguments of command {} must be a JSON object", command)});
    return;
  }
  const bool large = message.size() >= heap::kLargeRequestBytes;
  std::function<void(Reply)> reply = [this, label, command, id, large](Reply r) {
    answer(label, command, id, std::move(r), large);
  };
  if (is_shell_call(command)) {
    if (auto refusal = shell_call_refusal(label, command)) {
      reply(Reply{false, *refusal});
    } else if (is_worker_shell_call(command)) {
      // A file read takes its time: on a command worker, so that the messages after it go on.
      auto read = [command, args = std::move(args), reply]() mutable { run_worker_shell_call(command, args, reply); };
      if (!runtime::global_pool().post(std::move(read))) log::warn(kTarget, "[IPC] 进程正在退出，未回复 {}", command);
    } else {
      // The other shell calls work with the window, on its thread.
      run_on_main_thread([this, label, command, id, args = std::move(args)] {
        run_page_shell_call(label, command, id, args);
      });
    }
    return;
  }
  static constexpr std::string_view kArgs[] = {"args"};
  dispatch(app_, Invocation{command, std::move(args), false, std::move(reply), repeated_arguments(duplicates, kArgs)});
}

// Any thread. The reply's scripts are written on a worker (this one, or one the main thread hands
// the reply to), and the main thread only runs them.
void DesktopShell::answer(const std::string& label, const std::string& command, const nlohmann::json& id, Reply reply,
                          bool large) {
  auto write = [this, label, command, id, reply = std::move(reply), large]() mutable {
    std::vector<std::string> scripts = reply_scripts(id, reply);
    const bool ok = reply.ok;
    reply.value = nullptr;
    std::size_t size = 0;
    for (const auto& script : scripts) size += script.size();
    const bool release = large || size >= heap::kLargeRequestBytes;
    run_on_main_thread([this, label, command, ok, release, scripts = std::move(scripts)]() mutable {
      deliver_reply(label, command, ok, std::move(scripts), release);
    });
  };
  if (!on_main_thread()) write();
  else if (!runtime::global_pool().post(std::move(write))) log::warn(kTarget, "[IPC] 进程正在退出，未回复 {}", command);
}

// Main thread. A reply in parts runs one part per turn of the main loop, so that the window's other
// work goes on between them; the memory of a large reply is given back on a worker afterwards.
void DesktopShell::deliver_reply(const std::string& label, const std::string& command, bool ok,
                                 std::vector<std::string> scripts, bool large) {
  auto release = [large] {
    if (large) runtime::global_pool().post([] { heap::release_free_memory(); });
  };
  if (scripts.size() == 1) {
    run_reply_script(label, command, ok, scripts.front());
    scripts.clear();
    release();
    return;
  }
  struct Parts {
    DesktopShell* shell;
    std::string label, command;
    bool ok, large;
    std::vector<std::string> scripts;
    std::size_t next = 0;
  };
  auto* parts = new Parts{this, label, command, ok, large, std::move(scripts)};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Parts*>(data);
        auto it = p->shell->windows_.find(p->label);
        if (it == p->shell->windows_.end()) return G_SOURCE_REMOVE;  // the window closed meanwhile
        std::string script = std::move(p->scripts[p->next++]);
        if (p->next < p->scripts.size()) {
          run_page_script(it->second.view, script);
          return G_SOURCE_CONTINUE;
        }
        p->shell->run_reply_script(p->label, p->command, p->ok, script);
        return G_SOURCE_REMOVE;
      },
      parts,
      [](gpointer data) {
        std::unique_ptr<Parts> p(static_cast<Parts*>(data));
        if (p->large) runtime::global_pool().post([] { heap::release_free_memory(); });
      });
}

void DesktopShell::run_reply_script(const std::string& label, const std::string& command, bool ok,
                                    const std::string& script) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;  // the window closed while the command ran
  WebKitWebView* view = it->second.view;
  if (smoke_started_ || !std::getenv("CORVALEN_SMOKE_SNAPSHOT")) {
    run_page_script(view, script);
    return;
  }
  // Test aid, only with CORVALEN_SMOKE_SNAPSHOT=<file.png>: the first reply that reaches the page's
  // reply function is logged (the command and whether it succeeded, never the value), then the
  // script file CORVALEN_SMOKE_SCRIPT (if set) runs as an async function in the page with its result
  // logged, and a moment later a snapshot of the page is written to the file.
  run_page_script(view, script, [this, label, command, ok](std::optional<std::string> r) {
    if (smoke_started_ || r != "true") return;
    smoke_started_ = true;
    log::info(kTarget, "[Smoke] reply delivered to the page: {} ok={}", command, ok);
    if (const char* file = std::getenv("CORVALEN_SMOKE_SCRIPT"); file && *file) {
      if (auto it = windows_.find(label); it != windows_.end()) {
        std::ifstream in(file);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run_page_async_function(it->second.view, body, [](std::optional<std::string> result) {
          log::info(kTarget, "[Smoke] script result: {}", result.value_or("null"));
        });
      }
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1500,
        [](gpointer data) -> gboolean {
          auto* target = static_cast<std::pair<DesktopShell*, std::string>*>(data);
          auto it = target->first->windows_.find(target->second);
          if (it == target->first->windows_.end()) return G_SOURCE_REMOVE;
          std::string path = std::getenv("CORVALEN_SMOKE_SNAPSHOT");
          save_page_snapshot(it->second.view, path, [path](bool saved) {
            if (saved) log::info(kTarget, "[Smoke] snapshot saved: {}", path);
          });
          return G_SOURCE_REMOVE;
        },
        new std::pair<DesktopShell*, std::string>{this, label},
        [](gpointer p) { delete static_cast<std::pair<DesktopShell*, std::string>*>(p); });
  });
}

// Main thread: the shell calls that work with the window (the worker has already refused those of
// any window but "main").
void DesktopShell::run_page_shell_call(const std::string& label, const std::string& command, const nlohmann::json& id,
                                       const nlohmann::json& args) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  auto reply = [this, label, command, id](Reply r) { answer(label, command, id, std::move(r)); };
  if (command.starts_with("window|")) {
    // A window call's reply is a few bytes: written and run here at once, before what the call
    // left to the main loop (a window's destruction) runs.
    Reply r = run_window_call(it->second, std::string_view(command).substr(7), args);
    deliver_reply(label, command, r.ok, reply_scripts(id, r), false);
    return;
  }
  if (!run_shell_call(command, args, GTK_WINDOW(it->second.widget), app_, reply)) {
    reply(Reply{false, command_not_found(command)});
  }
}

Reply DesktopShell::run_window_call(Window& w, std::string_view op, const nlohmann::json& args) {
  GtkWindow* window = GTK_WINDOW(w.widget);
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "maximize") {
    gtk_window_maximize(window);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (op == "is_maximized") {
    return Reply{true, static_cast<bool>(gtk_window_is_maximized(window))};
  } else if (op == "is_visible") {
    return Reply{true, static_cast<bool>(gtk_widget_get_visible(w.widget))};
  } else if (op == "show") {
    gtk_widget_show(w.widget);
  } else if (op == "hide") {
    gtk_widget_hide(w.widget);
  } else if (op == "close") {
    gtk_window_close(window);  // a close request, as from the window manager
  } else if (op == "destroy") {
    // Later, so that the reply still reaches the page before the view goes.
    g_idle_add(
        [](gpointer widget) {
          gtk_widget_destroy(GTK_WIDGET(widget));
          g_object_unref(widget);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(w.widget));
  } else if (op == "intercept_close") {
    auto enabled = args.find("enabled");
    w.intercept_close = enabled == args.end() || !enabled->is_boolean() || enabled->get<bool>();
  } else {
    return Reply{false, command_not_found(fmt::format("window|{}", op))};
  }
  return Reply{true, nullptr};
}

// A close request (window manager, title bar): the page decides when it asked to, else the window
// closes and, as the last one, ends the loop.
bool DesktopShell::on_close_request(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.intercept_close) return false;
  run_page_script(it->second.view, event_script("window-close-requested", nullptr));
  return true;
}

void DesktopShell::on_window_destroyed(const std::string& label) {
  windows_.erase(label);
  if (windows_.empty()) quit(0);
}

}  // namespace

std::unique_ptr<Shell> make_desktop_shell() {
  g_set_prgname(platform::kAppIdentifier);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  g_set_application_name(platform::kProductName);
  return std::make_unique<DesktopShell>();
}

}  // namespace corvalen::desktop
