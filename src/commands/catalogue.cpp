/*
 * Checks each command registration against a fixed table of names, so that an unknown name, a
 * repeat or a kind that disagrees with the inline list throws std::logic_error as it is added.
 * Entries are grouped by name length, and the duplicate check uses the same lookup as later
 * callers. The call object given to handlers reaches managed states, throwing when one is absent,
 * and can store a deferred write in place of a reply. Nothing here locks, so adding must be
 * finished before other threads look names up.
 */
#include "commands/catalogue.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace corvalen {
namespace {

// A new command needs its entry here before add accepts it. The longest name,
// get_single_matchmaker_dashboard_stats, has 37 characters, exactly kMaxLength; a longer one needs
// that constant raised too, or find would refuse it and add would index past by_length_.
constexpr std::string_view kNames[] = {
    "add_activity_log", "add_member", "add_member_to_folder", "add_service_record", "add_status_change_log",
    "add_work_order_followup", "ai_deep_match", "analyze_avatar", "analyze_match_progress",
    "apply_cloud_identity", "apply_for_match", "backfill_client_downsync", "backfill_client_uplink",
    "batch_ai_scoring", "batch_transfer_clients", "bulk_add_members", "check_duplicate_contact",
    "check_escrow_status", "check_matchmaker_dependencies", "clear_cloud_salt", "close_user_db",
    "confirm_matchmaker_energy", "count_unparsed_items", "create_folder", "create_matchmaker_invitation",
    "create_work_order", "create_work_order_from_analysis", "delete_attachment", "delete_folder",
    "delete_matchmaker", "ensure_matchmaker_rows", "ensure_sync_keys", "execute_ai_match_analysis",
    "export_audit_logs", "export_encrypted_backup", "fetch_cloud_salt", "find_work_order_for_pair",
    "find_work_orders_for_pairs", "generate_match_work_orders", "get_active_client_stats",
    "get_analyzed_target_ids", "get_charts_data", "get_client_service_records", "get_client_status_logs",
    "get_conflict_history", "get_dashboard_data", "get_dashboard_stats", "get_db_path",
    "get_deep_analysis_for_pair", "get_deep_analysis_result", "get_device_id", "get_entity_timeline",
    "get_file_size", "get_history_detail", "get_match_history", "get_match_progress_records",
    "get_match_work_order_detail", "get_matchmaker_by_id", "get_matchmaker_count",
    "get_matchmaker_kpi_stats", "get_matchmaker_recent_activities", "get_member_by_id", "get_member_count",
    "get_member_folders", "get_members", "get_own_key_fingerprint", "get_pending_applications",
    "get_recent_error_logs", "get_salt_status", "get_secure_credential", "get_settings",
    "get_single_matchmaker_dashboard_stats", "get_sync_status", "get_unified_charts_data",
    "get_unparsed_activity_logs", "get_unparsed_attachments", "get_unread_notifications",
    "get_unsynced_error_logs", "get_work_order_id_by_uid", "get_work_orders", "handle_application",
    "import_secure_backup", "init_db", "init_encryption_pepper", "init_sync_keys", "init_user_db",
    "invalidate_role_cache", "is_pepper_initialized", "list_attachments", "list_client_attachments",
    "list_devices", "list_folders", "list_matchmakers", "list_member_folders_batch", "list_transfer_receivers",
    "load_salt_from_disk",
    "log_client_error", "log_error_to_console", "map_excel_headers", "mark_activity_log_parsed",
    "mark_activity_logs_parsed_batch", "mark_all_parsed_batch", "mark_attachment_parsed",
    "mark_attachments_parsed_batch", "mark_error_logs_synced", "mark_notification_read",
    "migrate_to_cloud_salt", "parse_client_materials", "parse_client_text", "preview_bidirectional_matches",
    "pull_all_staff_data", "query_audit_logs", "read_file_as_base64", "read_phone_numbers", "recover_from_escrow",
    "recover_master_key", "register_device", "remove_member_from_folder", "rename_folder",
    "repair_member_sensitive_labels", "republish_pending_sensitive", "reseal_restored_contacts", "reset_database",
    "reset_unrecoverable_db", "restored_contacts_status", "retry_client_delivery", "retry_restored_contacts", "rotate_ephemeral_key", "save_match_history",
    "save_secure_credential", "save_settings", "save_telemetry_onboarding", "save_telemetry_preference",
    "save_upload_file", "scan_matchmaker_quota_drift", "set_auth_token", "set_sensitive_plaintext_v2",
    "spawn_background_ai_excel", "spawn_background_ai_match", "spawn_background_ai_parse",
    "spawn_background_deep_analysis", "start_sync_polling", "stop_sync_polling", "stream_match_analysis",
    "trigger_manual_sync", "update_attachment_description", "update_matchmaker", "update_matchmaker_status",
    "update_member", "update_member_last_active", "update_member_status", "update_work_order",
    "update_work_order_status", "upload_attachment", "upload_avatar", "upload_file_to_oss",
    "upload_master_key_escrow", "verify_key_fingerprint", "warmup_derived_keys", "write_temp_file",
};

// Commands that run on the calling thread (the window's): only those that touch nothing but memory
// and the log. Everything that can wait on the credential store or a file runs as a task.
constexpr std::string_view kInline[] = {"clear_cloud_salt", "get_salt_status", "log_error_to_console"};

// Throws on every path, which the accessors below rely on: they dereference their pointer right
// after the check.
[[noreturn]] void missing_state(const Args& args, std::string_view key) {
  // The shell's own wording for a state that start-up never registered.
  throw ArgsError(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                              "before using this command",
                              key, args.command()));
}

}  // namespace

SharedPool& CommandCall::shared_pool() const {
  if (!app.shared_pool) missing_state(args, "sharedPool");
  return *app.shared_pool;
}
AiThrottle& CommandCall::throttle() const {
  if (!app.throttle) missing_state(args, "throttle");
  return *app.throttle;
}
PollingState& CommandCall::polling_state() const {
  if (!app.polling_state) missing_state(args, "pollingState");
  return *app.polling_state;
}

CommandOutcome CommandCall::reply_after_write(db::PoolHandle pool, std::function<CommandOutcome()> write) {
  // There is one slot, so a second call in the same handler replaces the first write.
  handed = HandedWrite{std::move(pool), std::move(write)};
  return ReplyJson(nullptr);  // not sent: the write's outcome is the reply
}

// The span views the constexpr table, so it stays valid for the whole run.
std::span<const std::string_view> catalogue_names() { return kNames; }

bool is_inline_command(std::string_view name) {
  return std::find(std::begin(kInline), std::end(kInline), name) != std::end(kInline);
}

void Catalogue::add(std::string_view name, CommandKind kind, CommandHandler handler) {
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
    throw std::logic_error(fmt::format("{} is not a catalogue command", name));
  }
  // Without this check a second entry would sit behind the first in its bucket and never be found.
  if (find(name)) throw std::logic_error(fmt::format("{} registered twice", name));
  // Both sides must agree: get_salt_status added as Task compares false with true and throws, as
  // does get_members added as Inline. Task and Write are not told apart here, so the choice
  // between them rests with the registering module.
  if ((kind == CommandKind::Inline) != is_inline_command(name)) {
    throw std::logic_error(fmt::format("{} registered with the wrong kind", name));
  }
  // The index is in range because the name passed the table check. The entry owns a copy of the
  // name, so the caller's view may end. Growing a bucket can move its entries, so a pointer from
  // find must not be kept across a later add.
  by_length_[name.size()].push_back(Entry{std::string(name), kind, std::move(handler)});
  ++count_;
}

const Catalogue::Entry* Catalogue::find(std::string_view name) const {
  // Branch on the length first: names of lengths the catalogue does not use are never examined.
  if (name.size() > kMaxLength) return nullptr;
  // Sizes of 38 and more have returned by now, which keeps the index inside the 38 buckets. An
  // empty name reads bucket 0, which stays empty because the table has no empty name, and gives
  // null.
  for (const auto& e : by_length_[name.size()]) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace corvalen
