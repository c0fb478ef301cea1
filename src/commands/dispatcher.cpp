#include "commands/dispatcher.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "runtime/worker_pool.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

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
    "list_devices", "list_folders", "list_matchmakers", "list_member_folders_batch", "load_salt_from_disk",
    "log_client_error", "log_error_to_console", "map_excel_headers", "mark_activity_log_parsed",
    "mark_activity_logs_parsed_batch", "mark_all_parsed_batch", "mark_attachment_parsed",
    "mark_attachments_parsed_batch", "mark_error_logs_synced", "mark_notification_read",
    "migrate_to_cloud_salt", "parse_client_materials", "parse_client_text", "preview_bidirectional_matches",
    "pull_all_staff_data", "query_audit_logs", "read_file_as_base64", "recover_from_escrow",
    "recover_master_key", "register_device", "remove_member_from_folder", "rename_folder",
    "repair_member_sensitive_labels", "republish_pending_sensitive", "reset_database",
    "reset_unrecoverable_db", "retry_client_delivery", "rotate_ephemeral_key", "save_match_history",
    "save_secure_credential", "save_settings", "save_telemetry_onboarding", "save_telemetry_preference",
    "save_upload_file", "scan_matchmaker_quota_drift", "set_auth_token", "set_sensitive_plaintext_v2",
    "spawn_background_ai_excel", "spawn_background_ai_match", "spawn_background_ai_parse",
    "spawn_background_deep_analysis", "start_sync_polling", "stop_sync_polling", "stream_match_analysis",
    "trigger_manual_sync", "update_attachment_description", "update_matchmaker", "update_matchmaker_status",
    "update_member", "update_member_last_active", "update_member_status", "update_work_order",
    "update_work_order_status", "upload_attachment", "upload_avatar", "upload_file_to_oss",
    "upload_master_key_escrow", "verify_key_fingerprint", "warmup_derived_keys", "write_temp_file",
};

constexpr std::string_view kInline[] = {
    "clear_cloud_salt",     "get_device_id",         "get_salt_status",     "get_secure_credential",
    "init_encryption_pepper", "invalidate_role_cache", "is_pepper_initialized", "load_salt_from_disk",
    "log_error_to_console", "save_secure_credential",
};

[[noreturn]] void missing_state(const Args& args, std::string_view key) {
  // The shell's own wording for a state that start-up never registered.
  throw ArgsError(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` "
                              "before using this command",
                              key, args.command()));
}

void run_handler(const Catalogue::Entry& entry, AppHandle& app, Invocation& inv) {
  Reply reply{false, nullptr};
  try {
    Args args(entry.name, inv.payload, inv.bytes_payload, &inv.repeated);
    CommandCall call{args, app};
    auto outcome = entry.handler(call);
    reply = outcome ? Reply{true, std::move(*outcome)} : Reply{false, std::move(outcome.error())};
  } catch (const ArgsError& e) {
    reply = Reply{false, ReplyJson(e.what())};
  } catch (const std::exception& e) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止: {}", entry.name, e.what());
    reply = Reply{false, AppError::internal(e.what()).to_json()};
  } catch (...) {
    log::error("corvalen::commands", "[IPC] 命令 {} 异常终止", entry.name);
    reply = Reply{false, AppError::internal("未知异常").to_json()};
  }
  // The arguments are freed before the reply leaves, so that a shell that gives memory back after a
  // large request finds them gone.
  nlohmann::json().swap(inv.payload);
  if (inv.reply) inv.reply(std::move(reply));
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

std::span<const std::string_view> catalogue_names() { return kNames; }

bool is_inline_command(std::string_view name) {
  return std::find(std::begin(kInline), std::end(kInline), name) != std::end(kInline);
}

void Catalogue::add(std::string_view name, CommandKind kind, CommandHandler handler) {
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
    throw std::logic_error(fmt::format("{} is not a catalogue command", name));
  }
  if (find(name)) throw std::logic_error(fmt::format("{} registered twice", name));
  if ((kind == CommandKind::Inline) != is_inline_command(name)) {
    throw std::logic_error(fmt::format("{} registered with the wrong kind", name));
  }
  by_length_[name.size()].push_back(Entry{std::string(name), kind, std::move(handler)});
  ++count_;
}

const Catalogue::Entry* Catalogue::find(std::string_view name) const {
  // Branch on the length first: names of lengths the catalogue does not use are never examined.
  if (name.size() > kMaxLength) return nullptr;
  for (const auto& e : by_length_[name.size()]) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const Catalogue& command_catalogue() {
  static const Catalogue catalogue = [] {
    Catalogue c;
    register_all_commands(c);
    return c;
  }();
  return catalogue;
}

RepeatedArguments repeated_arguments(std::span<const models::json_reader::DuplicateMember> duplicates,
                                     std::span<const std::string_view> at) {
  RepeatedArguments out;
  for (const auto& d : duplicates) {
    if (d.path.size() < at.size() || !std::equal(at.begin(), at.end(), d.path.begin())) continue;
    // A key of the argument object itself, or the argument under which the repeating object lies.
    const std::string& argument = d.path.size() == at.size() ? d.key : d.path[at.size()];
    out.emplace(argument, models::json_reader::duplicate_field(d.key));  // the first one stays
  }
  return out;
}

std::optional<std::string> path_text_refusal(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("invalid value: {}, expected a file path without U+0000",
                     args_detail::describe(nlohmann::json(std::string(text))));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(AppHandle& app, Invocation invocation) {
  return invoke_handler(command_catalogue(), app, std::move(invocation));
}

bool invoke_handler(const Catalogue& catalogue, AppHandle& app, Invocation invocation) {
  const Catalogue::Entry* entry = catalogue.find(invocation.command);
  if (!entry) return false;
  if (entry->kind == CommandKind::Inline) {
    run_handler(*entry, app, invocation);
  } else {
    runtime::global_pool().post(
        [entry, &app, inv = std::move(invocation)]() mutable { run_handler(*entry, app, inv); });
  }
  return true;
}

void dispatch(AppHandle& app, Invocation invocation) {
  auto reply = invocation.reply;
  std::string name = invocation.command;
  if (!invoke_handler(app, std::move(invocation)) && reply) {
    reply(Reply{false, ReplyJson(command_not_found(name))});
  }
}

namespace args_detail {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: {
      // Long texts (file contents, images) are cut so the message stays readable.
      std::string text = v.dump();
      if (text.size() > 80) {
        std::size_t cut = 77;
        while (cut > 0 && !text::is_char_boundary(text, cut)) --cut;  // never inside a character
        text = text.substr(0, cut) + "...";
      }
      return fmt::format("string {}", text);
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace args_detail

}  // namespace corvalen
