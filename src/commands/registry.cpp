// The one place that registers every built command with the catalogue. Each module that owns
// commands exposes a register_*_commands function; add its call here when the module lands.
#include "commands/ai/batch_scoring.hpp"
#include "commands/ai/match_analysis.hpp"
#include "commands/ai/stream.hpp"
#include "commands/ai_task/match_tasks.hpp"
#include "commands/ai/mod.hpp"
#include "commands/ai/parse.hpp"
#include "commands/ai_task/excel_task.hpp"
#include "commands/ai_task/parse_task.hpp"
#include "commands/attachments/attachments.hpp"
#include "commands/audit_logs/export.hpp"
#include "commands/audit_logs/query.hpp"
#include "commands/backup/backup.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/cloud_salt/devices.hpp"
#include "commands/cloud_salt/escrow.hpp"
#include "commands/cloud_salt/restored_contacts.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "commands/cloud_salt/salt_fetch.hpp"
#include "commands/cloud_salt/migration.hpp"
#include "commands/crm/crm_files.hpp"
#include "commands/crm_parsing/crm_parsing.hpp"
#include "commands/crm/crm_core.hpp"
#include "commands/crm/crm_search.hpp"
#include "commands/crm/crm_write.hpp"
#include "commands/crm/sensitive_republish.hpp"
#include "commands/crm_records/service_records.hpp"
#include "commands/crm_records/status_logs.hpp"
#include "commands/dashboard/dashboard_data.hpp"
#include "commands/dashboard/charts.hpp"
#include "commands/dashboard/kpi.hpp"
#include "commands/dashboard/matchmaker_stats.hpp"
#include "commands/dashboard/recent_activities.hpp"
#include "commands/dispatcher.hpp"
#include "commands/db_lifecycle/db_files.hpp"
#include "commands/error_log.hpp"
#include "commands/files/local_files.hpp"
#include "commands/files/oss_upload.hpp"
#include "commands/match_history/match_history.hpp"
#include "commands/matching/phase1.hpp"
#include "commands/match_progress/analysis.hpp"
#include "commands/match_progress/followup.hpp"
#include "commands/match_progress/query.hpp"
#include "commands/match_progress/update.hpp"
#include "commands/matching/work_order.hpp"
#include "commands/matchmaker/dependencies.hpp"
#include "commands/matchmaker/identity.hpp"
#include "commands/matchmaker/query.hpp"
#include "commands/matchmaker/manage.hpp"
#include "commands/matchmaker/placeholders.hpp"
#include "commands/matchmaker/quota_drift.hpp"
#include "commands/matchmaker/transfer.hpp"
#include "commands/notifications.hpp"
#include "commands/rbac/rbac.hpp"
#include "commands/security.hpp"
#include "commands/storage/storage.hpp"
#include "sync/commands/keys.hpp"
#include "sync/commands/polling_commands.hpp"
#include "sync/commands/sync_pull.hpp"
#include "sync/commands/status_commands.hpp"
#include "commands/settings.hpp"
#include "commands/tenant_features/tenant_features.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "commands/timeline/timeline.hpp"
#include "commands/cloud_salt/salt_state.hpp"
#include "commands/workflow.hpp"
#include "sync/commands/backfill.hpp"
#include "sync/commands/client_delivery.hpp"

namespace corvalen {

// Hands the catalogue to each module's register function in turn; a module left out here has its
// commands missing from the catalogue when this returns. The calls return nothing that is checked,
// so a module cannot report a failed registration through a result. Registering only stores
// handlers: the login, notification and credential ones are lambdas without captures that receive
// their arguments and the shared pool through CommandCall when a command is run, so no database or
// login is needed at this point.
void register_all_commands(Catalogue& catalogue) {
  // Adds set_auth_token and invalidate_role_cache, the pair that records the verified identity and
  // clears it again.
  register_rbac_commands(catalogue);
  register_salt_state_commands(catalogue);
  register_salt_disk_cache_commands(catalogue);
  register_salt_fetch_commands(catalogue);
  register_device_commands(catalogue);
  register_escrow_commands(catalogue);
  register_restored_contacts_commands(catalogue);
  register_tenant_feature_commands(catalogue);
  register_timeline_commands(catalogue);
  register_db_lifecycle_commands(catalogue);
  register_error_log_commands(catalogue);
  // Adds get_unread_notifications and mark_notification_read. Registration does not start the
  // sweep of old read rows; that waits for the first unread request.
  register_notifications_commands(catalogue);
  // Adds two pepper commands and two credential commands. Neither the pepper nor the credential
  // store is touched until one of them is called, and cleanup_deprecated_credentials is not among
  // them, so it has to be called directly.
  register_security_commands(catalogue);
  register_device_id_commands(catalogue);
  register_crm_files_commands(catalogue);
  register_crm_parsing_commands(catalogue);
  register_attachments_commands(catalogue);
  register_files_commands(catalogue);
  register_oss_upload_commands(catalogue);
  register_storage_commands(catalogue);
  register_settings_commands(catalogue);
  register_db_files_commands(catalogue);
  register_backup_commands(catalogue);
  register_matchmaker_identity_commands(catalogue);
  register_matchmaker_dependency_commands(catalogue);
  register_matchmaker_manage_commands(catalogue);
  register_matchmaker_placeholder_commands(catalogue);
  register_quota_drift_commands(catalogue);
  // The administrator check belongs to the transfer command itself and is made per call, not when
  // the command is registered.
  register_matchmaker_transfer_commands(catalogue);
  register_cloud_salt_migration_commands(catalogue);
  register_crm_write_commands(catalogue);
  register_crm_core_commands(catalogue);
  register_crm_search_commands(catalogue);
  register_status_log_commands(catalogue);
  register_crm_records_commands(catalogue);
  register_matching_commands(catalogue);
  register_match_history_commands(catalogue);
  register_ai_commands(catalogue);
  register_matching_work_order_commands(catalogue);
  register_workflow_commands(catalogue);
  register_match_progress_query_commands(catalogue);
  register_match_progress_update_commands(catalogue);
  register_match_progress_followup_commands(catalogue);
  register_match_progress_analysis_commands(catalogue);
  register_match_analysis_commands(catalogue);
  register_batch_scoring_commands(catalogue);
  register_stream_commands(catalogue);
  register_match_task_commands(catalogue);
  register_parse_commands(catalogue);
  register_ai_parse_task_commands(catalogue);
  register_ai_excel_task_commands(catalogue);
  register_dashboard_data_commands(catalogue);
  register_matchmaker_query_commands(catalogue);
  register_dashboard_chart_commands(catalogue);
  register_matchmaker_stats_commands(catalogue);
  register_dashboard_kpi_commands(catalogue);
  register_recent_activities_commands(catalogue);
  register_audit_log_query_commands(catalogue);
  register_audit_log_export_commands(catalogue);
  register_sync_keys_commands(catalogue);
  register_sync_polling_commands(catalogue);
  register_sync_pull_commands(catalogue);
  register_sync_status_commands(catalogue);
  // The only registration with a second argument. spawn_sensitive_republish is passed as a
  // function and not called here, which hands the backfill module the republish step from the crm
  // side at registration time. A change to that function's signature therefore has to fit what
  // register_backfill_commands accepts.
  register_backfill_commands(catalogue, spawn_sensitive_republish);
  register_client_delivery_commands(catalogue);
}

}  // namespace corvalen
