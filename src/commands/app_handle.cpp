/*
 * Stands in for a window by passing events, activations and exit requests to registered callbacks
 * and answering dialogs without a user. One mutex guards all of its state. Callbacks are copied
 * under it and called after its release, so they may call back into the handle without deadlock; a
 * callback removed or replaced meanwhile may still run once from the copy.
 */
#include "commands/app_handle.hpp"

#include <cstdlib>

#include "utils/log.hpp"

namespace corvalen {

std::optional<bool> dialog_answer_from_env() {
  const char* answer = std::getenv("CORVALEN_DIALOG_ANSWER");
  if (!answer || !*answer) return std::nullopt;
  // Only the exact word "cancel" refuses; another non-empty value, such as "no", accepts.
  return std::string_view(answer) != "cancel";
}

void HeadlessAppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  std::vector<Listener> copy;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (auto& l : copy) l(event, payload);
}

void HeadlessAppHandle::activate_window(std::string_view label) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lock(mutex_);
    f = activate_;
  }
  log::info("corvalen::shell", "[单实例] 激活窗口 {}", label);
  if (f) f(label);
}

void HeadlessAppHandle::request_exit(int code) {
  std::function<void(int)> f;
  {
    std::lock_guard lock(mutex_);
    f = exit_;
  }
  if (f) f(code);
}

bool HeadlessAppHandle::show_dialog(const DialogRequest& request) {
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(request);
  }
  // The answer is immediate, and the dialog has been recorded whichever way it goes.
  bool accept = dialog_answer_from_env().value_or(true);
  log::info("corvalen::shell", "[对话框] {}: {} → {}", request.title, request.message,
            accept ? request.ok_label : request.cancel_label.value_or(request.ok_label));
  return accept;
}

int HeadlessAppHandle::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not reused, so removing an old id cannot hit a newer listener.
  int id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void HeadlessAppHandle::remove_listener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

void HeadlessAppHandle::on_exit(std::function<void(int)> f) {
  std::lock_guard lock(mutex_);
  // There is one exit callback; a later call replaces the earlier one.
  exit_ = std::move(f);
}

void HeadlessAppHandle::on_activate(std::function<void(std::string_view)> f) {
  std::lock_guard lock(mutex_);
  activate_ = std::move(f);
}

std::vector<DialogRequest> HeadlessAppHandle::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

}  // namespace corvalen
