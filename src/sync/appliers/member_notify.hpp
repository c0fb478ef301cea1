// The in-app notices that received member events write for the local user (table notifications):
// the display name of the acting account, the transfer-out notice with its text, and the
// notification scope of one pull, inside which the transfer-out notices of one sender and new
// owner are merged into one row. The scope belongs to the thread that opened it; code on another
// thread, or outside any scope, sees none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace corvalen::sync {

// The name to show for a matchmaker: "主账号" without a row; the role label ("管理员" or "红娘") for a
// blank name or the placeholder "{label}_{id}"; else the name as stored. Error
// "Failed to resolve matchmaker name ({}): {}".
std::expected<std::string, std::string> resolve_matchmaker_display_name(db::Connection& tx, std::int64_t matchmaker_id);

// A colleague's member record names its sender as the sender's device knows its user
// ("sender_name"): a row of the sender that still holds its placeholder, or a blank name, takes
// that name, so that everything this device shows of the sender names the person. A name the row
// already holds stays. A blank, placeholder or overlong given name is passed over.
db::DbResult learn_sender_name(db::Connection& tx, std::int64_t sender_id, const nlohmann::json& data);

// "【客户转出】{sender} 将{subject}改派给了 {new owner}", or "【客户转出】{sender} 收回了{subject}" without a
// new owner's name; the subject names one client, or counts them and lists the first eight.
std::string render_transfer_out_notice(std::string_view sender_name, const std::optional<std::string>& new_owner_name,
                                       const std::vector<std::string>& client_names);

// Writes (or, within a scope, rewrites) the transfer-out notice of (sender, new owner) for
// `recipient_id` on `tx`. Errors: "Failed to merge into transfer-out notification: {}",
// "Failed to write transfer-out notification: {}", "Failed to read back transfer-out notification id: {}".
std::expected<void, std::string> write_transfer_out_notice(db::Connection& tx, std::int64_t recipient_id,
                                                           std::int64_t sender_id, std::string_view sender_name,
                                                           std::int64_t new_owner_id,
                                                           const std::optional<std::string>& new_owner_name,
                                                           std::string_view client_name);

// Opens a notification scope with an empty registry on this thread for its lifetime; scopes nest
// (the inner one hides the outer until it closes).
class NotificationScope {
 public:
  NotificationScope();
  ~NotificationScope();
  NotificationScope(const NotificationScope&) = delete;
  NotificationScope& operator=(const NotificationScope&) = delete;

 private:
  void* previous_;
};

// Runs `work` inside a new notification scope and returns its result unchanged.
template <typename Work>
auto with_notification_scope(Work&& work) -> decltype(std::forward<Work>(work)()) {
  NotificationScope scope;
  return std::forward<Work>(work)();
}

}  // namespace corvalen::sync
