#include "sync/work_order_delivery.hpp"

#include <fmt/format.h>

#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::work_order_delivery";

void log_switch_off() { log::debug(kTarget, "[Sync] 工单同步开关未打开（{}），不产生事件", kWorkOrderSyncSetting); }

}  // namespace

bool is_work_order_sync_enabled(db::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM settings WHERE key = ?", kWorkOrderSyncSetting);
  return value && *value && **value == "1";
}

std::expected<std::optional<std::string>, std::string> read_work_order_uid(db::Connection& conn,
                                                                          std::int64_t work_order_id) {
  auto uid = conn.query_text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", work_order_id);
  if (!uid) return std::unexpected(fmt::format("读取工单 {} 的锚点失败: {}", work_order_id, uid.error()));
  if (!*uid || (*uid)->empty()) return std::optional<std::string>();
  return *uid;
}

std::vector<std::string> publish_work_order_upsert(db::Connection& conn, std::string_view work_order_uid,
                                                   std::int64_t sender_id) {
  if (!is_work_order_sync_enabled(conn)) {
    log_switch_off();
    return {};
  }
  // Receivers are not resolved yet, so the work order stays on this device.
  log::debug(kTarget, "[Sync] 工单 {} 的收件人为空，仅本机持有", work_order_uid);
  return {};
}

std::vector<std::string> sync_work_order_by_id(db::Connection& conn, std::int64_t work_order_id,
                                               std::int64_t sender_id) {
  auto uid = read_work_order_uid(conn, work_order_id);
  if (!uid) {
    log::warn(kTarget, "[Sync] 读取工单 {} 的锚点失败：{}", work_order_id, uid.error());
    return {};
  }
  if (!*uid) {
    log::warn(kTarget, "[Sync] 工单 {} 没有跨设备锚点，跳过扇出", work_order_id);
    return {};
  }
  return publish_work_order_upsert(conn, **uid, sender_id);
}

std::expected<AppendedProgress, std::string> append_progress_and_sync(std::optional<std::int64_t> sender_id,
                                                                     db::Connection& conn,
                                                                     const NewProgressRecord& record,
                                                                     std::int64_t work_order_id) {
  auto uid = read_work_order_uid(conn, work_order_id);
  if (!uid) return std::unexpected(uid.error());
  if (!*uid) {
    return std::unexpected(fmt::format(
        "工单 {} 没有跨设备锚点，进展无法同步（本机记录照常写入由调用方决定）", work_order_id));
  }
  const std::string& work_order_uid = **uid;

  auto seq = conn.query_int("SELECT COALESCE(MAX(seq), 0) + 1 FROM match_progress_records WHERE work_order_uid = ?",
                            work_order_uid);
  if (!seq) return std::unexpected(fmt::format("计算进展序号失败: {}", seq.error()));

  const std::string progress_uid = crypto::uuid_v4();
  auto insert = conn.prepare(
      "INSERT INTO match_progress_records\n"
      "             (match_work_order_id, record_time, raw_input_text, extracted_progress,\n"
      "              ai_advice, ai_script, score_delta, is_ai_generated,\n"
      "              progress_uid, work_order_uid, seq)\n"
      "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "         RETURNING id");
  if (!insert) return std::unexpected(fmt::format("写入进展记录失败: {}", insert.error()));
  insert->bind_all(work_order_id, record.record_time, record.raw_input_text, record.extracted_progress,
                   record.ai_advice, record.ai_script, record.score_delta, record.is_ai_generated, progress_uid,
                   work_order_uid, seq->value_or(1));
  auto row = insert->step();
  if (!row || !*row) {
    return std::unexpected(fmt::format("写入进展记录失败: {}", row ? conn.last_error() : row.error()));
  }
  AppendedProgress out;
  out.id = insert->get_int(0);
  if (auto done = insert->step(); !done) return std::unexpected(fmt::format("写入进展记录失败: {}", done.error()));

  if (!sender_id) {
    log::warn(kTarget, "[Sync] 本机身份未知，进展 {} 只写本地、不同步", progress_uid);
    return out;
  }
  if (!is_work_order_sync_enabled(conn)) {
    log_switch_off();
    return out;
  }
  // Receivers are not resolved yet: the record stays on this device.
  return out;
}

}  // namespace corvalen::sync
