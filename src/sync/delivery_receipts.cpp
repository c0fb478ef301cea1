/*
 * Turns delivery attempts of client data into rows of client_delivery_states and reads those rows
 * back as enum values. A receipt call takes the parsed payload, receipt_subject picks the client
 * out of it or ends the call, and record_state runs one upsert whose CASE expressions decide what
 * an existing row keeps. The tables at the top tie the enums to the stored texts, so the writers
 * and read_delivery_receipts share one vocabulary. Failed writes end in a log line and not in a
 * return value, so a caller cannot learn from the call whether a receipt was stored.
 */
#include "sync/delivery_receipts.hpp"

#include <array>

#include "db/sql_text.hpp"
#include "models/json_member.hpp"
#include "sync/custody.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

using models::json_member;

constexpr std::string_view kTarget = "corvalen::sync::delivery_receipts";
// The receipt upsert (record_state) is the delivery module's; the gate that turns a sent event
// into a receipt (record_delivery_receipt) is the delivery gates'.
constexpr std::string_view kStateTarget = "corvalen::sync::delivery";
constexpr std::string_view kGateTarget = "corvalen::sync::sync_hooks::delivery_gates";

// Searched in both directions, and the first match wins, so a state or a text must not appear
// twice. The texts are the stored column values: after a change, rows written earlier no longer
// parse and the reader skips them.
constexpr std::array<std::pair<DeliveryState, std::string_view>, 4> kStates = {{
    {DeliveryState::Pending, "pending"},
    {DeliveryState::Delivered, "delivered"},
    {DeliveryState::Failed, "failed"},
    {DeliveryState::Unknown, "unknown"},
}};

// A new DeferReason needs an entry here and in kReasonUserTexts, with both sizes raised. The
// compiler does not notice a forgotten entry: text_of then returns an empty text.
constexpr std::array<std::pair<DeferReason, std::string_view>, 13> kReasons = {{
    {DeferReason::KeyRotation, "key_rotation"},
    {DeferReason::Network, "network"},
    {DeferReason::PeerUnregistered, "peer_unregistered"},
    {DeferReason::ServerError, "server_error"},
    {DeferReason::Permanent, "permanent"},
    {DeferReason::NoRecipient, "no_recipient"},
    {DeferReason::OwnershipGate, "ownership_gate"},
    {DeferReason::KeyUnavailable, "key_unavailable"},
    {DeferReason::UndecodablePayload, "undecodable_payload"},
    {DeferReason::LocalStorage, "local_storage"},
    {DeferReason::AwaitingHandover, "awaiting_handover"},
    {DeferReason::AccountDisabled, "account_disabled"},
    {DeferReason::CustodyStale, "custody_stale"},
}};

// Nothing here parses these texts or writes them to a receipt, so their wording, unlike that of
// kReasons, can change without affecting stored rows.
constexpr std::array<std::pair<DeferReason, std::string_view>, 13> kReasonUserTexts = {{
    {DeferReason::KeyRotation, "对端密钥轮换中，稍后会自动重发"},
    {DeferReason::Network, "网络连接失败，本机将在网络恢复后自动重发"},
    {DeferReason::PeerUnregistered, "对方设备尚未登录过，登录后会自动送达"},
    {DeferReason::ServerError, "云端服务暂时不可用，稍后会自动重发"},
    {DeferReason::Permanent, "云端拒绝了这条记录，重复发送也无法成功"},
    {DeferReason::NoRecipient, "目标设备已不在您的下属列表，未投递"},
    {DeferReason::OwnershipGate, "目标设备判定这条记录不属于它，已拒绝接收"},
    {DeferReason::KeyUnavailable, "本机未取得解密密钥，这条记录尚未发出；密钥就绪后会重新尝试"},
    {DeferReason::UndecodablePayload, "这条记录的字段在本机已无法解出，重复发送也不会成功"},
    {DeferReason::LocalStorage, "本机写入待发队列失败，请重启应用后重新转交"},
    {DeferReason::AwaitingHandover, "等待接手方确认收到客户资料，确认后自动送达"},
    {DeferReason::AccountDisabled, "账号已被停用，同步已停止；恢复在职后自动继续"},
    {DeferReason::CustodyStale, "客户归属已变更，这条投递已自动作废（无需处理）"},
}};

// An existing "delivered" receipt survives a new write that names the same event.
constexpr std::string_view kKeepDelivered =
    "client_delivery_states.state = 'delivered'\n"
    "              AND excluded.event_id IS NOT NULL\n"
    "              AND client_delivery_states.event_id = excluded.event_id";

// Put together from pieces because the keep condition is needed twice: state and reason must
// follow the same test, or a kept "delivered" could stand beside the reason of a later failure.
// Example: a row is delivered for event e1. A write of failed/network for e1 leaves both columns
// alone; the same write for e2 replaces both.
std::string build_receipt_upsert_sql() {
  // The eight placeholders are filled in this order by record_state; the literal 1 is the first
  // attempt. The conflict clause needs a unique constraint on (client_uid, receiver_id), without
  // which SQLite refuses the statement.
  std::string sql =
      "INSERT INTO client_delivery_states\n"
      "             (client_uid, member_id, sender_id, receiver_id, state, reason,\n"
      "              correlation_id, event_id, attempts)\n"
      "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)\n"
      "         ON CONFLICT(client_uid, receiver_id) DO UPDATE SET\n"
      "             member_id      = COALESCE(excluded.member_id, client_delivery_states.member_id),\n"
      "             sender_id      = excluded.sender_id,\n"
      "             state          = CASE WHEN ";
  sql += kKeepDelivered;
  // SQLite evaluates each right-hand side against the row as it was before the update, so the
  // event_id assigned further down does not disturb this comparison.
  sql += " THEN client_delivery_states.state ELSE excluded.state END,\n"
         "             reason         = CASE WHEN ";
  sql += kKeepDelivered;
  // A write without an event id cannot meet the keep condition, so it replaces even a delivered
  // state, while the stored event_id stays. The attempts counter rises on each conflicting write,
  // also when the state is kept.
  sql += " THEN client_delivery_states.reason ELSE excluded.reason END,\n"
         "             correlation_id = excluded.correlation_id,\n"
         "             event_id       = COALESCE(excluded.event_id, client_delivery_states.event_id),\n"
         "             attempts       = client_delivery_states.attempts + 1,\n"
         "             updated_at     = datetime('now','localtime')";
  return sql;
}

// Built on first use; C++ makes the initialisation of a local static thread-safe, and the text is
// only read afterwards.
const std::string& receipt_upsert_sql() {
  static const std::string sql = build_receipt_upsert_sql();
  return sql;
}

std::optional<std::int64_t> member_int64(const nlohmann::json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  return value ? payload_int64(*value) : std::nullopt;
}

// Takes the pointer json_member returns, so an absent member, a member of another type and an
// empty text all become none and callers need a single check.
std::optional<std::string> non_empty_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// A value without an entry gives an empty view, not an error. The views point at string literals
// and so stay valid for the whole run.
template <typename Table, typename Value>
std::string_view text_of(const Table& table, Value v) {
  for (const auto& [value, text] : table)
    if (value == v) return text;
  return {};
}

// Value is the first template parameter because it cannot be deduced from the arguments: callers
// name it and leave the table's type to deduction.
template <typename Value, typename Table>
std::optional<Value> value_of(const Table& table, std::string_view text) {
  for (const auto& [value, t] : table)
    if (t == text) return value;
  return std::nullopt;
}

}  // namespace

std::string_view delivery_state_text(DeliveryState state) { return text_of(kStates, state); }
std::optional<DeliveryState> parse_delivery_state(std::string_view text) {
  return value_of<DeliveryState>(kStates, text);
}
std::string_view defer_reason_code(DeferReason reason) { return text_of(kReasons, reason); }
std::optional<DeferReason> parse_defer_reason(std::string_view code) { return value_of<DeferReason>(kReasons, code); }
std::string_view defer_reason_user_text(DeferReason reason) { return text_of(kReasonUserTexts, reason); }
std::string_view defer_reason_code_or_dash(std::optional<DeferReason> reason) {
  return reason ? defer_reason_code(*reason) : std::string_view("-");
}

namespace {

// The client of a member event's plaintext, as the receipt keys it; none for other events.
struct ReceiptSubject {
  std::string client_uid;
  // None when the payload's id is missing or not a fitting integer; the upsert then leaves the
  // stored member_id in place.
  std::optional<std::int64_t> member_id;
};
std::optional<ReceiptSubject> receipt_subject(const nlohmann::json& event, std::string_view event_id) {
  // Tested first so that a payload that failed to parse gets its warning and does not leave by the
  // silent returns meant for other events.
  if (event.is_discarded()) {
    log::warn(kGateTarget, "[Sync] 收据落库跳过：事件载荷不是合法 JSON（{}）", event_id);
    return std::nullopt;
  }
  const auto* type = json_member(event, "event_type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& type_text = type->get_ref<const std::string&>();
  // The type decides before the data is read, so an event of another type is skipped even if its
  // data carries a client_uid.
  if (type_text != "member_created" && type_text != "member_updated" && type_text != "member_deleted") {
    return std::nullopt;
  }
  const auto* data = json_member(event, "data");
  if (data == nullptr) return std::nullopt;
  auto client_uid = non_empty_text(json_member(*data, "client_uid"));
  if (!client_uid) return std::nullopt;
  return ReceiptSubject{std::move(*client_uid), member_int64(*data, "id")};
}

std::optional<ReceiptSubject> receipt_subject(std::string_view payload, std::string_view event_id) {
  return receipt_subject(json_text::parse_or_discarded(payload), event_id);
}

}  // namespace

// Each path that writes a receipt ends here. No transaction is opened: inside a caller's
// transaction, a rollback also undoes the receipt, although the info line has already been logged.
void record_state(db::Connection& conn, std::string_view client_uid, std::optional<std::int64_t> member_id,
                  std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                  std::optional<DeferReason> reason, std::string_view correlation_id,
                  std::optional<std::string_view> event_id) {
  // The refusal has to happen on writing, because parse_delivery_state accepts the text "unknown"
  // and the reader would take such a row as valid.
  if (state == DeliveryState::Unknown) {
    log::warn(kStateTarget, "[Sync] 拒绝把 unknown 写进投递回执（client={}, receiver={}）—— 它是「没有记录」的呈现值", client_uid,
              receiver_id);
    return;
  }
  // Stays unset when there is no reason. An empty text in its place would fail to parse in the
  // reader and cause a warning.
  std::optional<std::string_view> reason_code;
  if (reason) reason_code = defer_reason_code(*reason);
  auto written = conn.execute(receipt_upsert_sql(), client_uid, member_id, sender_id, receiver_id,
                              delivery_state_text(state), reason_code, correlation_id, event_id);
  if (!written) {
    log::warn(kStateTarget, "[Sync] 写入投递回执失败（client={}, receiver={}）: {}", client_uid, receiver_id, written.error());
    return;
  }
  // Prints the state passed in. When the upsert kept an earlier "delivered", the stored state
  // differs from this line.
  log::info(kStateTarget, "[Sync] 投递回执 client={} receiver={} state={} reason={} corr={}", client_uid, receiver_id,
            delivery_state_text(state), defer_reason_code_or_dash(reason), correlation_id);
}

void record_state(const db::PoolHandle& pool, std::string_view client_uid, std::optional<std::int64_t> member_id,
                  std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                  std::optional<DeferReason> reason, std::string_view correlation_id,
                  std::optional<std::string_view> event_id) {
  auto conn = pool->acquire();
  if (!conn) {
    log::warn(kStateTarget, "[Sync] 写入投递回执失败（client={}, receiver={}）: {}", client_uid, receiver_id, conn.error());
    return;
  }
  record_state(**conn, client_uid, member_id, sender_id, receiver_id, state, reason, correlation_id, event_id);
}

void record_delivery_receipt(const db::PoolHandle& pool, std::string_view payload, std::string_view event_id,
                             std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                             std::optional<DeferReason> reason) {
  // The subject is settled before a connection is taken, so an event without a receipt does not
  // occupy the pool.
  auto subject = receipt_subject(payload, event_id);
  if (!subject) return;
  // The event id is passed twice: as the correlation id, and as the id the upsert compares to
  // protect a "delivered".
  record_state(pool, subject->client_uid, subject->member_id, sender_id, receiver_id, state, reason, event_id,
               event_id);
}

void record_delivery_receipt(db::Connection& conn, std::string_view payload, std::string_view event_id,
                             std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                             std::optional<DeferReason> reason) {
  record_event_delivery_receipt(conn, json_text::parse_or_discarded(payload), event_id, sender_id, receiver_id,
                                state, reason);
}

void record_event_delivery_receipt(db::Connection& conn, const nlohmann::json& event, std::string_view event_id,
                                   std::int64_t sender_id, std::int64_t receiver_id, DeliveryState state,
                                   std::optional<DeferReason> reason) {
  auto subject = receipt_subject(event, event_id);
  if (!subject) return;
  record_state(conn, subject->client_uid, subject->member_id, sender_id, receiver_id, state, reason, event_id,
               event_id);
}

// Only reads the payloads. One without usable members still yields a key, so result i belongs to
// payload i: {"id": 7, "client_uid": ""} gives 7 and none.
std::vector<RecipientClientKey> recipient_client_uid_writer(const std::vector<nlohmann::json>& payloads) {
  std::vector<RecipientClientKey> keys;
  keys.reserve(payloads.size());
  for (const auto& payload : payloads)
    keys.push_back({member_int64(payload, "id").value_or(0), non_empty_text(json_member(payload, "client_uid"))});
  return keys;
}

std::unordered_map<std::string, DeliveryReceipt> read_delivery_receipts(db::Connection& conn, std::int64_t receiver_id,
                                                                        const std::vector<std::string>& client_uids) {
  std::unordered_map<std::string, DeliveryReceipt> out;
  if (client_uids.empty()) return out;
  // Drops the rows read so far: after a failure halfway, a partial map would not show which
  // clients were never reached.
  auto fail = [&](const std::string& error) {
    log::warn(kTarget, "[Sync] 读取投递回执失败（receiver={}），本次一律按未知呈现: {}", receiver_id, error);
    out.clear();
    return out;
  };
  // Each client takes one bound parameter, so a list beyond SQLite's parameter limit fails in
  // prepare and yields an empty map.
  auto st = conn.prepare(
      "SELECT client_uid, state, reason FROM client_delivery_states\n"
      "          WHERE receiver_id = ? AND client_uid IN (" +
      db::sql_placeholders(client_uids.size(), ",") + ")");
  if (!st) return fail(st.error());
  st->bind(1, receiver_id);
  // Positions start at 1 and the receiver holds the first, so client i goes to i + 2: the first
  // uid to 2, the third to 4.
  for (std::size_t i = 0; i < client_uids.size(); ++i) st->bind(static_cast<int>(i + 2), client_uids[i]);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string client = st->get_text(0);
    std::string state_text = st->get_text(1);
    auto state = parse_delivery_state(state_text);
    if (!state) {
      log::warn(kTarget, "[Sync] 投递回执里出现无法识别的状态 {}（client={}），按未知处理", state_text, client);
      continue;
    }
    std::optional<DeferReason> reason;
    // A missing code gives no reason quietly; an unrecognised one also gives none, with a warning,
    // and the row's state is still returned.
    if (auto code = st->get_opt_text(2)) {
      reason = parse_defer_reason(*code);
      if (!reason) log::warn(kTarget, "[Sync] 投递回执里出现无法识别的原因 {}（client={}），按无原因处理", *code, client);
    }
    // The client text is moved last because the warnings above still print it.
    out.insert_or_assign(std::move(client), DeliveryReceipt{*state, reason});
  }
  return out;
}

}  // namespace corvalen::sync
