// The application handle: what the core asks of whichever shell hosts it (the GTK window or the
// headless loopback bridge): events to the page, window activation, dialogs, exit requests, and
// the managed state objects registered at start-up. Implementations are thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen {
class SharedPool;
class AiThrottle;
class PollingState;

// A blocking message box: title, text, the labels of the accepting and the other button.
struct DialogRequest {
  std::string title;
  std::string message;
  std::string ok_label;
  std::optional<std::string> cancel_label;  // none: a plain message box with one button
  enum class Kind { Info, Warning, Error } kind = Kind::Info;
};

// The answer a test injects through CORVALEN_DIALOG_ANSWER ("accept" or "cancel"); none when unset
// or empty, so that a shell with a display asks the user.
std::optional<bool> dialog_answer_from_env();

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event with a JSON payload to the page(s).
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Shows, unminimises and focuses the window with this label; nothing when there is none.
  virtual void activate_window(std::string_view label) = 0;
  // Asks the shell to end its event loop with this exit code.
  virtual void request_exit(int code) = 0;
  // Shows a blocking dialog and returns true when the accepting button was chosen.
  virtual bool show_dialog(const DialogRequest& request) = 0;

  // Managed state objects (null until registered by setup).
  std::shared_ptr<SharedPool> shared_pool;
  std::shared_ptr<AiThrottle> throttle;
  std::shared_ptr<PollingState> polling_state;
};

// A handle for processes without a window: events go to registered listeners, dialogs are answered
// by a configurable policy (CORVALEN_DIALOG_ANSWER=accept|cancel, default accept) and logged.
class HeadlessAppHandle : public AppHandle {
 public:
  using Listener = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void activate_window(std::string_view label) override;
  void request_exit(int code) override;
  bool show_dialog(const DialogRequest& request) override;

  // Adds an event listener; returns its id for remove_listener.
  int add_listener(Listener listener);
  void remove_listener(int id);
  // Called when the shell is asked to exit (the bridge stops its server).
  void on_exit(std::function<void(int)> f);
  // Dialogs shown so far (for tests and logs).
  std::vector<DialogRequest> dialogs() const;
  // Called when a window activation arrives.
  void on_activate(std::function<void(std::string_view)> f);

 private:
  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::vector<std::pair<int, Listener>> listeners_;
  std::function<void(int)> exit_;
  std::function<void(std::string_view)> activate_;
  std::vector<DialogRequest> dialogs_;
};

}  // namespace corvalen
