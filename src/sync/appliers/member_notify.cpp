/*
 * Looks up and learns account names in the matchmakers table, and writes transfer-out notices into
 * the notifications table. A notice call takes what the thread's registry already holds for its
 * sender and new owner, adds the client name, renders the text from the whole list, then updates
 * the earlier row or inserts one. NotificationScope owns that registry, so calls merge only while
 * a scope is open on the thread. The SQL runs on the caller's connection, and database errors come
 * back as text.
 */
#include "sync/appliers/member_notify.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "models/matchmaker.hpp"
#include "sync/member_payload.hpp"
#include "utils/text.hpp"

namespace corvalen::sync {

namespace {

// A notification_id of 0 stands for a notice that has no row yet.
struct TransferOutEntry {
  std::vector<std::string> client_names;
  std::int64_t notification_id = 0;
};
// Keyed by (sender id, new owner id).
using TransferOutRegistry = std::map<std::pair<std::int64_t, std::int64_t>, TransferOutEntry>;

// Null outside a scope, which write_transfer_out_notice takes as "do not merge". NotificationScope
// allocates and deletes the registry.
thread_local TransferOutRegistry* current_registry = nullptr;

}  // namespace

// The outer registry is saved in the initializer, before the body replaces the pointer.
NotificationScope::NotificationScope() : previous_(current_registry) { current_registry = new TransferOutRegistry(); }

// Deletes whichever registry is current, so scopes must close on their own thread and in reverse
// order of opening. previous_ is a void* because the registry type is local to this file.
NotificationScope::~NotificationScope() {
  delete current_registry;
  current_registry = static_cast<TransferOutRegistry*>(previous_);
}

std::expected<std::string, std::string> resolve_matchmaker_display_name(db::Connection& tx,
                                                                        std::int64_t matchmaker_id) {
  auto fail = [&](const std::string& error) {
    return std::unexpected(fmt::format("Failed to resolve matchmaker name ({}): {}", matchmaker_id, error));
  };
  auto st = tx.prepare("SELECT name, role FROM matchmakers WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, matchmaker_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::string("主账号");
  const std::string name = st->get_text(0);
  // Any role other than "管理员" falls back to "红娘".
  const std::string label = st->get_text(1) == "管理员" ? "管理员" : "红娘";
  if (text::trim(name).empty()) return label;
  // The placeholder is built from the row's current role: for id 7 with role "管理员", the name
  // "管理员_7" becomes "管理员", while "红娘_7" is returned as it stands.
  if (name == fmt::format("{}_{}", label, matchmaker_id)) return label;
  return name;
}

db::DbResult learn_sender_name(db::Connection& tx, std::int64_t sender_id, const nlohmann::json& data) {
  // A name as long as a matchmaker's name may be, in bytes of UTF-8 at most.
  constexpr std::size_t kLongestName = 256;
  if (!data.is_object()) return {};
  auto given = data.find(kSenderNameKey);
  if (given == data.end() || !given->is_string()) return {};
  const std::string name(text::trim(given->get_ref<const std::string&>()));
  if (name.size() > kLongestName || !models::is_known_matchmaker_name(name, sender_id)) return {};
  // The WHERE clause decides in the same statement whether the stored name may be replaced. It
  // compares the defaults of both roles, so the row's current role does not matter. A sender
  // without a row changes nothing and still counts as success.
  auto named = tx.execute("UPDATE matchmakers SET name = ? WHERE id = ? AND (trim(name) = '' OR name IN (?, ?))", name,
                          sender_id, models::default_matchmaker_name(models::Role::Admin, sender_id),
                          models::default_matchmaker_name(models::Role::Staff, sender_id));
  if (!named) return std::unexpected(named.error());
  return {};
}

std::string render_transfer_out_notice(std::string_view sender_name, const std::optional<std::string>& new_owner_name,
                                       const std::vector<std::string>& client_names) {
  std::string subject;
  if (client_names.size() == 1) {
    subject = fmt::format("客户「{}」", client_names.front());
  } else {
    const std::size_t shown = std::min<std::size_t>(client_names.size(), 8);
    std::vector<std::string> first(client_names.begin(), client_names.begin() + static_cast<std::ptrdiff_t>(shown));
    // The count is of the whole list, the names only of the first eight: ten clients give "10
    // 位客户", eight names and "…", while exactly eight give no "…".
    subject = fmt::format("{} 位客户（{}{}）", client_names.size(), fmt::join(first, "、"),
                          client_names.size() >= 9 ? "…" : "");
  }
  if (new_owner_name) return fmt::format("【客户转出】{} 将{}改派给了 {}", sender_name, subject, *new_owner_name);
  return fmt::format("【客户转出】{} 收回了{}", sender_name, subject);
}

std::expected<void, std::string> write_transfer_out_notice(db::Connection& tx, std::int64_t recipient_id,
                                                           std::int64_t sender_id, std::string_view sender_name,
                                                           std::int64_t new_owner_id,
                                                           const std::optional<std::string>& new_owner_name,
                                                           std::string_view client_name) {
  const auto key = std::pair{sender_id, new_owner_id};
  // Works on a copy that goes back to the registry only after the database write succeeded, so a
  // failed call leaves the registry as it was.
  TransferOutEntry entry;
  if (current_registry) {
    if (auto it = current_registry->find(key); it != current_registry->end()) entry = it->second;
  }
  if (std::find(entry.client_names.begin(), entry.client_names.end(), client_name) == entry.client_names.end()) {
    entry.client_names.emplace_back(client_name);
  }
  const std::string content = render_transfer_out_notice(sender_name, new_owner_name, entry.client_names);
  if (entry.notification_id != 0) {
    auto updated = tx.execute("UPDATE notifications SET content = ? WHERE id = ?", content, entry.notification_id);
    if (!updated) return std::unexpected(fmt::format("Failed to merge into transfer-out notification: {}", updated.error()));
    // The row is gone when the event that wrote it was rolled back after all (its commit
    // failed): the merged notice is then written afresh rather than lost.
    if (tx.changes() == 0) entry.notification_id = 0;
  }
  // Not an else branch: an update that found no row has just reset the id to 0 and must reach this
  // insert.
  if (entry.notification_id == 0) {
    auto inserted =
        tx.execute("INSERT INTO notifications (matchmaker_id, content) VALUES (?, ?)", recipient_id, content);
    if (!inserted) return std::unexpected(fmt::format("Failed to write transfer-out notification: {}", inserted.error()));
    // last_insert_rowid() belongs to the connection, so it has to be read on this one before
    // another insert.
    auto id = tx.query_int("SELECT last_insert_rowid()");
    if (!id || !*id) {
      return std::unexpected(fmt::format("Failed to read back transfer-out notification id: {}",
                                         id ? std::string("no row") : id.error()));
    }
    entry.notification_id = **id;
  }
  if (current_registry) (*current_registry)[key] = std::move(entry);
  return {};
}

}  // namespace corvalen::sync
