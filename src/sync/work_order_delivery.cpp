/*
 * Turns locally stored work orders and their progress records into outbound sync events. A work
 * order or progress record is read from SQLite into a snapshot, the receivers are resolved from
 * its two client uids, the sender's Lamport clock is stepped, and one event per receiver, called a
 * leg, goes into the outbound queue. Three paths share these steps: a fresh change with a new
 * version, a backfill tied to a generation, and a restatement to a single receiver. The database
 * connection is the shared state, holding the switch, clock, versions and queue. The outer entry
 * points log sync failures instead of returning them, so a local write stands even when nothing
 * could be queued.
 */
#include "sync/work_order_delivery.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "sync/custody.hpp"
#include "sync/event_upload.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "sync/work_order_versions.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::work_order_delivery";
constexpr std::string_view kFanOutLabel = "扇出";

// Shared by the entry points that return an empty success when the switch is off, so the log tells
// this case from an empty receiver list.
void log_switch_off() { log::debug(kTarget, "[Sync] 工单同步开关未打开（{}），不产生事件", kWorkOrderSyncSetting); }

// Reads the columns of one row by their stored type: a value of another type is remembered as the
// first failure, so that the caller can refuse the row instead of sending a made-up value.
class TypedRow {
 public:
  // Keeps a reference, so the statement has to outlive this object and stay on the row being read;
  // a further step would change what the getters return.
  explicit TypedRow(const db::Statement& st) : st_(st) {}

  // A mismatch does not stop the read: the converted value is still returned and read_one discards
  // the whole row afterwards. The type is asked before the value because SQLite may convert the
  // column when it is fetched, after which the reported type is no longer dependable. NULL counts
  // as a mismatch here.
  std::string text(int i, std::string_view name) {
    if (st_.column_type(i) != SQLITE_TEXT) mismatch(name, "text");
    return st_.get_text(i);
  }
  // NULL is a legitimate absence and gives none without recording a failure; a blob or number in
  // the column is still refused through text().
  std::optional<std::string> opt_text(int i, std::string_view name) {
    if (st_.is_null(i)) return std::nullopt;
    return text(i, name);
  }
  std::int64_t integer(int i, std::string_view name) {
    if (st_.column_type(i) != SQLITE_INTEGER) mismatch(name, "integer");
    return st_.get_int(i);
  }
  std::optional<std::int64_t> opt_integer(int i, std::string_view name) {
    if (st_.is_null(i)) return std::nullopt;
    return integer(i, name);
  }
  // Integers are accepted too, because SQLite can hold a whole number as an integer in a column
  // that also holds reals: a stored 85 reads as 85.0. Text and blobs are refused.
  std::optional<double> opt_real(int i, std::string_view name) {
    if (st_.is_null(i)) return std::nullopt;
    const int type = st_.column_type(i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) mismatch(name, "real");
    return st_.get_double(i);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void mismatch(std::string_view name, std::string_view wanted) {
    // Later mismatches are dropped, so the reported column is the first one that the reader lambda
    // asked for, not necessarily the first in the table.
    if (!failure_) failure_ = fmt::format("column {} does not read as {}", name, wanted);
  }
  const db::Statement& st_;
  std::optional<std::string> failure_;
};

// Runs `sql` bound with `key` and reads at most one row with `read`; none without a row. The
// database error or the row's first type mismatch as text.
template <typename T, typename Read>
std::expected<std::optional<T>, std::string> read_one(db::Connection& conn, std::string_view sql, std::string_view key,
                                                      Read read) {
  // The statement lives for this call alone, so `read` must copy what it needs into T. One step is
  // made and further rows are ignored, which suits lookups by a unique uid.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  TypedRow typed(*st);
  T value = read(typed);
  // The check comes after `read` has gone through the columns, since the getters only remember a
  // failure. Without it a value converted from the wrong type would reach the event.
  if (typed.failure()) return std::unexpected(*typed.failure());
  return std::optional<T>(std::move(value));
}

}  // namespace

// Fails closed: a database error, a missing setting and a value other than exactly "1" (for
// example "true") all leave the sync off.
bool is_work_order_sync_enabled(db::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM settings WHERE key = ?", kWorkOrderSyncSetting);
  return value && *value && **value == "1";
}

std::expected<std::optional<std::string>, std::string> read_work_order_uid(db::Connection& conn,
                                                                          std::int64_t work_order_id) {
  auto uid = conn.query_text("SELECT work_order_uid FROM match_work_orders WHERE id = ?", work_order_id);
  if (!uid) return std::unexpected(fmt::format("读取工单 {} 的锚点失败: {}", work_order_id, uid.error()));
  // A missing row, a NULL uid and an empty uid are folded into one answer, none, so callers need a
  // single test for a work order that cannot be addressed on other devices. A database error stays
  // separate.
  if (!*uid || (*uid)->empty()) return std::optional<std::string>();
  return *uid;
}

// Looks in three places in order: the members row, then the peer snapshot stored with the work
// order, then an empty profile. A failed or mistyped read of the members row is returned as an
// error and does not fall through, so a damaged row is not replaced by an older copy or by blanks.
std::expected<ProfileSnapshot, std::string> read_client_profile_snapshot(db::Connection& conn,
                                                                        std::string_view client_uid,
                                                                        const std::optional<ClientSnapshot>& peer) {
  auto row = read_one<ProfileSnapshot>(
      conn,
      "SELECT name, gender, birth_date, annual_income, highest_education, height, avatar_url\n"
      "FROM members WHERE client_uid = ?",
      client_uid, [](TypedRow& r) {
        ProfileSnapshot p;
        p.name = r.text(0, "name");
        p.gender = r.text(1, "gender");
        p.birth_date = r.opt_text(2, "birth_date");
        p.annual_income = r.opt_integer(3, "annual_income");
        p.highest_education = r.opt_text(4, "highest_education");
        p.height = r.opt_integer(5, "height");
        p.avatar_url = r.opt_text(6, "avatar_url");
        return p;
      });
  if (!row) return std::unexpected(fmt::format("读取客户 {} 的画像失败: {}", client_uid, row.error()));
  if (*row) return std::move(**row);
  // The work order stores one peer snapshot while this function is called for both sides, so the
  // uid must match; otherwise one client would be sent with the other's profile.
  if (peer && peer->client_uid == client_uid) return peer->profile;
  return ProfileSnapshot{};
}

std::expected<std::optional<WorkOrderSnapshot>, std::string> read_work_order_snapshot(db::Connection& conn,
                                                                                     std::string_view work_order_uid) {
  // Holds the columns that need a check or parsing before they can go into the snapshot: both
  // client uids may be NULL in the table, and the peer profile is still raw text.
  struct Row {
    WorkOrderSnapshot snapshot;
    std::optional<std::string> initiator, target, peer_snapshot;
  };
  // The lambda reads by position, so its indexes 0 to 13 must follow the SELECT list. The LEFT
  // JOINs keep a work order whose clients have no backfill mark, and COALESCE turns the missing
  // mark into 0, which lets columns 12 and 13 be read as plain integers.
  auto row = read_one<Row>(
      conn,
      "SELECT o.batch_id, o.initiator_client_uid, o.target_client_uid, o.status,\n"
      "       o.termination_reason_code, o.work_order_type, o.ai_match_score, o.notes,\n"
      "       o.created_at, o.updated_at, o.tombstoned_at, o.peer_profile_snapshot,\n"
      "       COALESCE(mi.backfill_version, 0), COALESCE(mt.backfill_version, 0)\n"
      "FROM match_work_orders o\n"
      "LEFT JOIN client_backfill_marks mi ON mi.client_uid = o.initiator_client_uid\n"
      "LEFT JOIN client_backfill_marks mt ON mt.client_uid = o.target_client_uid\n"
      "WHERE o.work_order_uid = ?",
      work_order_uid, [&](TypedRow& r) {
        Row out;
        WorkOrderSnapshot& s = out.snapshot;
        s.work_order_uid = std::string(work_order_uid);
        s.batch_id = r.text(0, "batch_id");
        out.initiator = r.opt_text(1, "initiator_client_uid");
        out.target = r.opt_text(2, "target_client_uid");
        s.status = r.text(3, "status");
        s.termination_reason_code = r.opt_text(4, "termination_reason_code");
        s.work_order_type = r.text(5, "work_order_type");
        s.ai_match_score = r.opt_real(6, "ai_match_score");
        s.notes = r.opt_text(7, "notes");
        s.created_at = r.text(8, "created_at");
        s.updated_at = r.text(9, "updated_at");
        s.tombstoned_at = r.opt_text(10, "tombstoned_at");
        out.peer_snapshot = r.opt_text(11, "peer_profile_snapshot");
        s.initiator_backfill_version = r.integer(12, "initiator backfill_version");
        s.target_backfill_version = r.integer(13, "target backfill_version");
        return out;
      });
  if (!row) return std::unexpected(fmt::format("读取工单 {} 失败: {}", work_order_uid, row.error()));
  if (!*row) return std::optional<WorkOrderSnapshot>();
  Row& r = **row;
  // Receivers are resolved from both client uids, so a row lacking either is an error here,
  // whereas a work order that does not exist is the empty success above.
  if (!r.initiator || !r.target) {
    return std::unexpected(fmt::format("工单 {} 缺客户锚点，无法构造同步载荷", work_order_uid));
  }
  std::optional<ClientSnapshot> peer;
  if (r.peer_snapshot) peer = parse_client_snapshot(*r.peer_snapshot);

  WorkOrderSnapshot& s = r.snapshot;
  s.initiator_client_uid = *r.initiator;
  s.target_client_uid = *r.target;
  auto initiator = read_client_profile_snapshot(conn, s.initiator_client_uid, peer);
  if (!initiator) return std::unexpected(initiator.error());
  auto target = read_client_profile_snapshot(conn, s.target_client_uid, peer);
  if (!target) return std::unexpected(target.error());
  s.initiator_profile = std::move(*initiator);
  s.target_profile = std::move(*target);
  return std::optional<WorkOrderSnapshot>(std::move(s));
}

// Collapses a read error and a missing row into none after logging which of the two it was, so
// callers can simply skip the work order. The label names the calling operation in the log.
std::optional<WorkOrderSnapshot> build_work_order_snapshot(db::Connection& conn, std::string_view label,
                                                           std::string_view work_order_uid) {
  auto snapshot = read_work_order_snapshot(conn, work_order_uid);
  if (!snapshot) {
    log::warn(kTarget, "[Sync] {}：工单 {} 快照构造失败：{}", label, work_order_uid, snapshot.error());
    return std::nullopt;
  }
  if (!*snapshot) log::warn(kTarget, "[Sync] {}：工单 {} 读不出快照，跳过", label, work_order_uid);
  return std::move(*snapshot);
}

namespace {

// The held-generation keys of a change this account makes to the work order of the two clients:
// one for each client whose row here names the sender, with its mark (0 without one).
std::expected<nlohmann::json, std::string> held_generations(db::Connection& conn, std::int64_t sender_id,
                                                           std::string_view initiator_client_uid,
                                                           std::string_view target_client_uid) {
  // The result holds zero, one or two keys. If the sender is the matchmaker of the initiator with
  // mark 3 and not of the target, it is just the initiator key with 3. A held client without a
  // mark gives 0, which is different from a key that is absent.
  nlohmann::json out = nlohmann::json::object();
  const std::pair<std::string_view, std::string_view> sides[] = {{kInitiatorHeldGenerationKey, initiator_client_uid},
                                                                  {kTargetHeldGenerationKey, target_client_uid}};
  for (const auto& [key, client_uid] : sides) {
    auto generation = conn.query_int(
        "SELECT COALESCE(b.backfill_version, 0) FROM members m "
        "LEFT JOIN client_backfill_marks b ON b.client_uid = m.client_uid "
        "WHERE m.client_uid = ? AND m.matchmaker_id = ?",
        client_uid, sender_id);
    if (!generation) return std::unexpected(fmt::format("读取客户 {} 的托管世代失败: {}", client_uid, generation.error()));
    if (*generation) out[std::string(key)] = **generation;
  }
  return out;
}

}  // namespace

// Queues one event per receiver and returns the ids actually written. A failed leg is logged and
// skipped so the remaining receivers still get theirs, which means the result can be shorter than
// the receiver list. make_event runs once per receiver and must not give away state it needs
// again, such as the snapshot.
std::vector<std::string> enqueue_work_order_legs(db::Connection& conn, std::string_view label, const LegStamp& stamp,
                                                 const std::vector<std::int64_t>& receivers,
                                                 const std::function<SyncEvent(std::string event_id)>& make_event) {
  std::vector<std::string> written;
  for (const std::int64_t receiver : receivers) {
    // The receiver is part of the id, so the legs of one change differ even though they share
    // base, clock and origin. The backfill generation goes in as well when the stamp has one.
    std::string event_id =
        delivery_event_id(stamp.base, stamp.lamport_clock, stamp.origin_id, receiver, stamp.backfill_version);
    SyncEvent event = make_event(event_id);
    auto queued = enqueue_outbound_event(conn, event, receiver, stamp.lamport_clock);
    if (!queued) {
      log::warn(kTarget, "[Sync] {} 事件 {} 入队失败（收件人 {}）：{}", label, event_id, receiver, queued.error().message);
      continue;
    }
    if (!queued->queued) {
      log::warn(kTarget, "[Sync] {} 事件 {} 未能写入队列（收件人 {}）：这一封不会送到", label, event_id, receiver);
      continue;
    }
    written.push_back(std::move(event_id));
  }
  return written;
}

// Receivers are resolved before any clock is stepped or version stamped, so a work order that
// nobody else should get uses up neither. An empty list means that the switch is off, there are no
// receivers or no leg was written; an error means a lookup or the stamping failed before queueing
// began.
std::expected<std::vector<std::string>, std::string> fan_out_work_order_upsert(
    db::Connection& conn, const WorkOrderSnapshot& snapshot, std::int64_t sender_id,
    std::optional<std::int64_t> backfill_generation) {
  if (!is_work_order_sync_enabled(conn)) {
    log_switch_off();
    return std::vector<std::string>();
  }
  auto receivers = resolve_receivers(conn, sender_id, snapshot.initiator_client_uid, snapshot.target_client_uid);
  if (!receivers) return std::unexpected(receivers.error());
  if (receivers->empty()) {
    log::debug(kTarget, "[Sync] 工单 {} 的收件人为空，仅本机持有", snapshot.work_order_uid);
    return std::vector<std::string>();
  }
  // A change goes out with its new version; a top-up sends the work order as it stands, with the
  // version it has here.
  std::optional<CarriedVersion> carried;
  std::int64_t clock = 0;
  // On a backfill the stepped clock and the record's version are separate things: the clock feeds
  // the event id and the queue, while the version sent is the stored one. With a stored version at
  // clock 5 and a stepped clock of 12, the leg is stamped 12 but carries 5. Sending 12 as the
  // version would present unchanged data as a newer edit.
  if (backfill_generation) {
    auto stamped = increment_lamport_clock(conn, sender_id);
    if (!stamped) return std::unexpected(stamped.error());
    clock = *stamped;
    auto stored = stored_work_order_version(conn, snapshot.work_order_uid);
    if (!stored) return std::unexpected(stored.error());
    carried = std::move(*stored);
  } else {
    auto stamped = stamp_local_work_order_change(conn, snapshot.work_order_uid, sender_id);
    if (!stamped) return std::unexpected(stamped.error());
    // For a real change both numbers are the same: the clock that identifies the legs is the one
    // in the version just recorded for the work order.
    clock = stamped->version.lamport;
    carried = std::move(*stamped);
  }
  auto held = held_generations(conn, sender_id, snapshot.initiator_client_uid, snapshot.target_client_uid);
  if (!held) return std::unexpected(held.error());
  const LegStamp stamp{snapshot.work_order_uid, clock, sender_id, backfill_generation};
  return enqueue_work_order_legs(conn, kUpsertLegLabel, stamp, *receivers, [&](std::string event_id) {
    SyncEvent event = new_work_order_upsert_event(snapshot, std::move(event_id), sender_id);
    // A backfilled work order may have no stored version; the key is then left out instead of
    // being filled with an invented one.
    if (carried) event.data[kRecordVersionKey] = carried_version_json(*carried);
    event.data.update(*held);
    return event;
  });
}

std::optional<ProgressSnapshot> read_progress_snapshot(db::Connection& tx, std::string_view label,
                                                       std::string_view progress_uid) {
  auto st = tx.prepare(
      "SELECT progress_uid, work_order_uid, seq, record_time, raw_input_text,\n"
      "                extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated\n"
      "           FROM match_progress_records WHERE progress_uid = ?");
  // Collects the reason from the three failing branches (prepare, step, column types) so that they
  // share the warning at the end. A missing row returns none without a warning.
  std::string failure;
  if (st) {
    st->bind_all(progress_uid);
    auto row = st->step();
    if (!row) {
      failure = row.error();
    } else if (!*row) {
      return std::nullopt;
    } else {
      const auto is = [&](int i, int type) { return st->column_type(i) == type; };
      const auto opt_text = [&](int i) { return st->get_opt_text(i); };
      // Columns 0 to 3, 8 and 9 must be present with the exact type; the four texts in 4 to 7 may
      // be NULL. One wrong column refuses the whole record.
      bool typed = is(0, SQLITE_TEXT) && is(1, SQLITE_TEXT) && is(2, SQLITE_INTEGER) && is(3, SQLITE_TEXT) &&
                   is(8, SQLITE_INTEGER) && is(9, SQLITE_INTEGER);
      for (int i = 4; i <= 7; ++i) typed = typed && (st->is_null(i) || is(i, SQLITE_TEXT));
      if (typed) {
        // The initializer follows the field order of ProgressSnapshot, not the SELECT list: seq is
        // column 2 but is passed after the four optional texts. Reordering either side means
        // redoing these indexes.
        return ProgressSnapshot{st->get_text(0), st->get_text(1), st->get_text(3), opt_text(4),
                                opt_text(5),     opt_text(6),     opt_text(7),     st->get_int(2),
                                st->get_int(8),  st->get_int(9) != 0};
      }
      failure = "a column is NULL or of another kind";
    }
  } else {
    failure = st.error();
  }
  log::warn(kTarget, "[Sync] {}：读进展 {} 失败：{}", label, progress_uid, failure);
  return std::nullopt;
}


// Takes the snapshot at call time, so the local change must already be written through this
// connection. Failures are logged and come back as an empty list, the same result as a closed
// switch or no receivers; callers that must tell them apart need fan_out_work_order_upsert.
std::vector<std::string> publish_work_order_upsert(db::Connection& conn, std::string_view work_order_uid,
                                                   std::int64_t sender_id) {
  auto snapshot = build_work_order_snapshot(conn, kFanOutLabel, work_order_uid);
  if (!snapshot) return {};
  auto legs = fan_out_work_order_upsert(conn, *snapshot, sender_id);
  if (!legs) {
    log::warn(kTarget, "[Sync] 工单 {} 的扇出失败：{}", work_order_uid, legs.error());
    return {};
  }
  return std::move(*legs);
}

// Maps the device-local row id to the uid shared between devices, then publishes. A work order
// without a uid cannot be addressed elsewhere and is skipped with a warning.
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

namespace {

// The receivers and the clock of one progress record's fan-out, then its legs; a failure text
// when nothing could be queued.
std::expected<std::vector<std::string>, std::string> fan_out_progress(db::Connection& conn,
                                                                      const ProgressSnapshot& record,
                                                                      std::int64_t sender_id) {
  struct Anchors {
    std::optional<std::string> initiator, target;
  };
  // The progress record names just its work order, so the two clients that decide the receivers
  // have to be looked up there. A NULL client uid passes this read and is refused by the check
  // below.
  auto anchors = read_one<Anchors>(
      conn, "SELECT initiator_client_uid, target_client_uid FROM match_work_orders WHERE work_order_uid = ?",
      record.work_order_uid, [](TypedRow& r) {
        return Anchors{r.opt_text(0, "initiator_client_uid"), r.opt_text(1, "target_client_uid")};
      });
  if (!anchors) return std::unexpected(fmt::format("查询工单 {} 失败: {}", record.work_order_uid, anchors.error()));
  if (!*anchors || !(*anchors)->initiator || !(*anchors)->target) {
    return std::unexpected(fmt::format("工单 {} 在本机不存在或缺客户锚点，进展无法扇出", record.work_order_uid));
  }
  auto receivers = resolve_receivers(conn, sender_id, *(*anchors)->initiator, *(*anchors)->target);
  if (!receivers) return std::unexpected(receivers.error());
  // Leaves before the version is taken, so a record with no receivers does not advance the clock.
  if (receivers->empty()) return std::vector<std::string>();
  // The record's own version: records are merged as a set, the version tells whoever receives it
  // (also through a relay) whose change it is and when it was made.
  auto version = next_local_version(conn, sender_id);
  if (!version) return std::unexpected(version.error());
  auto held = held_generations(conn, sender_id, *(*anchors)->initiator, *(*anchors)->target);
  if (!held) return std::unexpected(held.error());
  // The base is the progress uid, not the work order's, so legs of different records stay apart.
  // The clock comes from the version just taken, and no generation is given because this is a new
  // record and not a backfill.
  const LegStamp stamp{record.progress_uid, version->lamport, sender_id};
  return enqueue_work_order_legs(conn, kProgressLegLabel, stamp, *receivers, [&](std::string event_id) {
    SyncEvent event = new_work_order_progress_event(record, std::move(event_id), sender_id);
    event.data[kRecordVersionKey] = carried_version_json(CarriedVersion{*version});
    event.data.update(*held);
    return event;
  });
}

}  // namespace

// Writes the record locally first and then tries to send it. Errors are returned up to the end of
// the insert; after that the row exists, so an unknown sender, a closed switch or a failed fan-out
// is at most logged and the result comes back with its id and no event ids. A caller must not read
// empty event_ids as a failed write and append again.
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

  // The next number is one above the highest, not the count: records numbered 1, 2 and 5 give 6,
  // and a work order without records gives 1. Number and insert belong in one transaction if
  // another connection may append to the same work order.
  auto seq = conn.query_int("SELECT COALESCE(MAX(seq), 0) + 1 FROM match_progress_records WHERE work_order_uid = ?",
                            work_order_uid);
  if (!seq) return std::unexpected(fmt::format("计算进展序号失败: {}", seq.error()));

  // The row and the event are both filled from this one object, so the uid, number and texts sent
  // are those stored. The uid is generated here because it is what identifies the record on other
  // devices.
  ProgressSnapshot written{crypto::uuid_v4(),      work_order_uid,    record.record_time,
                           record.raw_input_text,  record.extracted_progress, record.ai_advice,
                           record.ai_script,       seq->value_or(1),  record.score_delta,
                           record.is_ai_generated};
  auto insert = conn.prepare(
      "INSERT INTO match_progress_records\n"
      "             (match_work_order_id, record_time, raw_input_text, extracted_progress,\n"
      "              ai_advice, ai_script, score_delta, is_ai_generated,\n"
      "              progress_uid, work_order_uid, seq)\n"
      "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
      "         RETURNING id");
  if (!insert) return std::unexpected(fmt::format("写入进展记录失败: {}", insert.error()));
  insert->bind_all(work_order_id, written.record_time, written.raw_input_text, written.extracted_progress,
                   written.ai_advice, written.ai_script, written.score_delta, written.is_ai_generated,
                   written.progress_uid, work_order_uid, written.seq);
  // RETURNING makes the insert yield a row, so the first step has to produce one; a step that
  // finishes without a row is treated as a failed write.
  auto row = insert->step();
  if (!row || !*row) {
    return std::unexpected(fmt::format("写入进展记录失败: {}", row ? conn.last_error() : row.error()));
  }
  AppendedProgress out;
  out.id = insert->get_int(0);
  // The id is read before this step because stepping again leaves the returned row. Running the
  // statement to its end completes it, which outside an explicit transaction is also when SQLite
  // commits the insert.
  if (auto done = insert->step(); !done) return std::unexpected(fmt::format("写入进展记录失败: {}", done.error()));

  if (!sender_id) {
    log::warn(kTarget, "[Sync] 本机身份未知，进展 {} 只写本地、不同步", written.progress_uid);
    return out;
  }
  if (!is_work_order_sync_enabled(conn)) {
    log_switch_off();
    return out;
  }
  auto legs = fan_out_progress(conn, written, *sender_id);
  if (!legs) {
    log::warn(kTarget, "[Sync] 进展记录 {} 入队失败：{}", written.progress_uid, legs.error());
    return out;
  }
  out.event_ids = std::move(*legs);
  return out;
}

}  // namespace corvalen::sync

namespace corvalen::sync {
namespace {

// Every progress record of the work order, in the order of its numbers, queued again for
// `receivers` as it stands here: one leg per record and receiver, each record with a clock of its
// own after the work order's snapshot. No version of its own: a record is merged by its uid, and
// whoever made it is not this device. The number of legs written; a failure text when the records
// could not be read or the clock not stepped.
std::expected<std::size_t, std::string> queue_progress_history(db::Connection& conn, std::string_view label,
                                                               const std::string& work_order_uid,
                                                               std::int64_t sender_id,
                                                               const std::vector<std::int64_t>& receivers,
                                                               std::optional<std::int64_t> backfill_generation) {
  // The uids are gathered in a block of their own so that the cursor's scope ends before the loop
  // below reads records and writes queue entries and clocks through the same connection.
  std::vector<std::string> progress_uids;
  {
    auto st = conn.prepare("SELECT progress_uid FROM match_progress_records WHERE work_order_uid = ? "
                           "AND progress_uid IS NOT NULL ORDER BY seq");
    if (!st) return std::unexpected(fmt::format("读取工单 {} 的进展失败: {}", work_order_uid, st.error()));
    st->bind_all(work_order_uid);
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(fmt::format("读取工单 {} 的进展失败: {}", work_order_uid, more.error()));
      if (!*more) break;
      progress_uids.push_back(st->get_text(0));
    }
  }
  std::size_t queued = 0;
  for (const std::string& progress_uid : progress_uids) {
    auto record = read_progress_snapshot(conn, label, progress_uid);
    // A record that vanished or does not read cleanly is passed over without using a clock step,
    // and the rest of the history still goes out.
    if (!record) continue;
    auto step = increment_lamport_clock(conn, sender_id);
    if (!step) return std::unexpected(step.error());
    const LegStamp leg{progress_uid, *step, sender_id, backfill_generation};
    // The event is sent without a record version or held-generation keys, unlike the one built in
    // fan_out_progress for a newly made record. The returned list is used for its length alone, so
    // legs that could not be queued are not counted.
    queued += enqueue_work_order_legs(conn, kProgressLegLabel, leg, receivers, [&](std::string event_id) {
                return new_work_order_progress_event(*record, std::move(event_id), sender_id);
              }).size();
  }
  return queued;
}

}  // namespace

// Queues the progress records but not the work order itself. Run fan_out_work_order_upsert with
// the same generation first, so that the work order is queued ahead of its records and with the
// earlier clock.
std::expected<std::size_t, std::string> fan_out_work_order_history(db::Connection& conn, std::string_view label,
                                                                    const WorkOrderSnapshot& snapshot,
                                                                    std::int64_t sender_id,
                                                                    std::int64_t backfill_generation) {
  if (!is_work_order_sync_enabled(conn)) return std::size_t{0};
  auto receivers = resolve_receivers(conn, sender_id, snapshot.initiator_client_uid, snapshot.target_client_uid);
  if (!receivers) return std::unexpected(receivers.error());
  if (receivers->empty()) return std::size_t{0};
  return queue_progress_history(conn, label, snapshot.work_order_uid, sender_id, *receivers, backfill_generation);
}

// Goes through the work orders that have a uid and both clients, and queues for one receiver those
// it is entitled to, each followed by its progress history. An unreadable work order is skipped,
// but a failure to resolve receivers, read a version or step the clock ends the run; legs queued
// before that stay unless the caller rolls back.
std::expected<std::size_t, std::string> restate_work_orders_to(db::Connection& conn, std::int64_t sender_id,
                                                              std::int64_t receiver_id) {
  constexpr std::string_view kLabel = "恢复补发";
  if (!is_work_order_sync_enabled(conn)) {
    log_switch_off();
    return std::size_t{0};
  }
  // Copies the three uids out of the cursor so that the SELECT is finished before the queue and
  // the clock are written.
  struct Held {
    std::string uid, initiator, target;
  };
  std::vector<Held> held;
  {
    auto st = conn.prepare(
        "SELECT work_order_uid, initiator_client_uid, target_client_uid FROM match_work_orders "
        "WHERE work_order_uid IS NOT NULL AND work_order_uid != '' "
        "AND initiator_client_uid IS NOT NULL AND target_client_uid IS NOT NULL ORDER BY id");
    if (!st) return std::unexpected(fmt::format("读取工单失败: {}", st.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(fmt::format("读取工单失败: {}", more.error()));
      if (!*more) break;
      held.push_back({st->get_text(0), st->get_text(1), st->get_text(2)});
    }
  }
  std::size_t queued = 0;
  const std::vector<std::int64_t> only{receiver_id};
  for (const Held& order : held) {
    auto receivers = resolve_receivers(conn, sender_id, order.initiator, order.target);
    if (!receivers) return std::unexpected(receivers.error());
    // The requested receiver is checked against the normal routing and not taken on trust from the
    // argument: if the clients resolve to receivers 4 and 9, a call for 6 skips this work order.
    // The test comes before the snapshot is built and the clock stepped, so a skipped one costs
    // neither.
    if (std::find(receivers->begin(), receivers->end(), receiver_id) == receivers->end()) continue;
    auto snapshot = build_work_order_snapshot(conn, kLabel, order.uid);
    if (!snapshot) continue;
    auto stored = stored_work_order_version(conn, order.uid);
    if (!stored) return std::unexpected(stored.error());
    auto clock = increment_lamport_clock(conn, sender_id);
    if (!clock) return std::unexpected(clock.error());
    // The new clock gives the leg an id of its own, while the version placed in the event below is
    // the stored one, so the receiver does not take the restatement for a later edit.
    const LegStamp stamp{order.uid, *clock, sender_id};
    queued += enqueue_work_order_legs(conn, kUpsertLegLabel, stamp, only, [&](std::string event_id) {
                SyncEvent event = new_work_order_upsert_event(*snapshot, std::move(event_id), sender_id);
                if (*stored) event.data[kRecordVersionKey] = carried_version_json(**stored);
                return event;
              }).size();

    // Runs after the work order's leg so that the records take later clock steps. It is reached
    // even if that leg could not be queued, and passes no generation because this is not a
    // backfill.
    auto history = queue_progress_history(conn, kLabel, order.uid, sender_id, only, std::nullopt);
    if (!history) return std::unexpected(history.error());
    queued += *history;
  }
  return queued;
}

}  // namespace corvalen::sync
