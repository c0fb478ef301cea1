/*
 * Sends stored member rows out again as events, one at a time: pick the rows, classify the contact
 * values, build an id and a payload, publish, then record the result. The two backfills share
 * start_run and finish_run, which read and write a settings marker; the restore answer and the
 * pending republish run without it. What ties the paths together is the sensitive_sync_pending
 * mark on a member: the backfills set it, and the republish selects by it and clears or resets it.
 * Local changes that depend on delivery are written after the publish call has succeeded.
 */
#include "sync/commands/backfill.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "domain/identity.hpp"
#include "domain/owner_chain.hpp"
#include "domain/sensitive.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/member_payload.hpp"
#include "sync/member_versions.hpp"
#include "sync/sync_hooks/member_created.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::sync::commands::backfill";
// Part of both the stored marker and each backfill event id. Changing it makes old markers stop
// matching and gives every client a new id, so receivers take the whole set again.
constexpr std::string_view kMarkerVersion = "v2";
// Used for the marker and the backfill ids; republish_event_id spells the same text itself, so a
// change here does not reach the republish ids.
constexpr std::string_view kPlaintextSuffix = "-pv2";

using Decision = sync::SensitivePublishDecision;

// Each direction has its own settings row, so finishing one direction does not make the other look
// done.
std::string_view marker_key(BackfillDirection direction) {
  return direction == BackfillDirection::Uplink ? kUplinkBackfillMarker : kDownlinkBackfillMarker;
}

// The payload form of this run, fixed when it starts: "-pv2" while contact values travel opened.
std::string_view run_suffix() { return sensitive_v2_sender_gate().load() ? kPlaintextSuffix : std::string_view(); }

// Whether a run may return at once: the marker holds exactly the value this run would write.
std::expected<bool, std::string> marker_matches(const db::PoolHandle& pool, BackfillDirection direction,
                                                std::string_view suffix) {
  // Three results are kept apart: a database error, no row, and a value. No row compares unequal
  // below, so a first run goes ahead.
  auto stored = read_backfill_marker(pool, marker_key(direction));
  if (!stored) return std::unexpected(stored.error());
  // The whole text must match. With a stored "v2" and the sender gate now on, the run would write
  // "v2-pv2", so it is not done and the clients go out again in the new form.
  return *stored == fmt::format("{}{}", kMarkerVersion, suffix);
}

// Every member row matching `condition`, read in full before the caller handles the first.
template <typename... Args>
std::expected<std::vector<models::Member>, std::string> read_members(const db::PoolHandle& pool,
                                                                     std::string_view condition, const Args&... args) {
  // The connection and the statement live only inside this call. The loops that follow take
  // connections from the same pool for their own writes, and so do not run while this query is
  // still open.
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  // The condition is appended as it stands, so MEMBER_SELECT_SQL has to end inside a WHERE clause
  // and the condition has to start with " AND". Values go in through the placeholders, not the
  // text.
  auto st = (*conn)->prepare(fmt::format("{}{}", models::MEMBER_SELECT_SQL, condition));
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  std::vector<models::Member> members;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return members;
    // One row that cannot be turned into a member fails the whole read, so the caller stops before
    // sending anything rather than working from a partial list.
    auto member = models::member_from_row(*st);
    if (!member) return std::unexpected(member.error());
    members.push_back(std::move(*member));
  }
}

// The id of a backfill event: the client, the receiver, the marker version, and "-pv2" for a
// member whose contact values travel opened.
// A backfill answering a restore ends in "-r{generation}" (the restore's own): the relay and the
// receiver, which hold the earlier backfill's id, take it as a new event.
std::string backfill_event_id(std::string_view prefix, std::string_view client_uid, std::int64_t receiver,
                              const Decision& decision, std::optional<std::int64_t> restore_generation = {}) {
  // The form suffix follows the decision for this member, not the suffix of the run. Client "c-9"
  // sent opened to receiver 4 gives "uplink-backfill-c-9-4-v2-pv2"; with restore generation 3 it
  // ends in "-pv2-r3".
  std::string id = fmt::format("{}-{}-{}-{}{}", prefix, client_uid, receiver, kMarkerVersion,
                               decision.kind == Decision::Kind::PlaintextV2 ? kPlaintextSuffix : std::string_view());
  if (restore_generation) id += fmt::format("-r{}", *restore_generation);
  return id;
}

// Missing keys count only for the opened form; for any other kind this is false even if the list
// holds entries.
bool left_out_values(const Decision& decision) {
  return decision.kind == Decision::Kind::PlaintextV2 && !decision.unavailable_keys.empty();
}

// A client held back because its contact values cannot be judged yet.
void mark_key_unavailable(const db::PoolHandle& pool, std::int64_t member_id) {
  // A failed mark is logged and the run goes on, because one client's bookkeeping must not stop
  // the clients after it.
  if (auto marked = set_sensitive_sync_pending(pool, "key_unavailable", member_id); !marked)
    log::warn(kTarget, "[Sync] 写待发标记失败: {}", marked.error().to_string());
}

// A client sent with contact values left out: the republish keeps sending it.
void mark_unreadable(const db::PoolHandle& pool, std::int64_t member_id) {
  if (auto marked = set_sensitive_sync_pending(pool, "unreadable", member_id); !marked)
    log::warn(kTarget, "[Sync] 写不可读原因码失败: {}", marked.error().to_string());
}

// Reads the table once into a map, so the loops need no query per client. A client without a row
// is simply absent, and the callers send 0 for it.
std::expected<std::unordered_map<std::string, std::int64_t>, std::string> read_custody_generations(
    const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare("SELECT client_uid, backfill_version FROM client_backfill_marks");
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::string, std::int64_t> generations;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return generations;
    generations.insert_or_assign(st->get_text(0), st->get_int(1));
  }
}

// Re-seals the contact values this account sealed under its own label for `owner`; the repaired
// profile text when anything changed (the member in memory then carries it), else none.
std::optional<std::string> repair_labels_for_owner(models::Member& member, std::int64_t own_id, std::int64_t owner) {
  // No profile means nothing to re-seal; the member is still sent, only without a repair.
  if (!member.extra_profile) return std::nullopt;
  auto profile = json_text::parse_or_discarded(*member.extra_profile);
  // Text that does not parse is left untouched, since writing back a discarded value would replace
  // the stored profile.
  if (profile.is_discarded()) {
    log::warn(kTarget, "[Sync] 客户 {} 的 extra_profile 不是合法 JSON，跳过标签修复", member.id);
    return std::nullopt;
  }
  // Returning before the dump keeps an unchanged profile byte for byte; parsing and dumping alone
  // could alter its spacing or key order and look like a repair.
  if (relabel_sensitive_fields(profile, own_id, owner).repaired == 0) return std::nullopt;
  // Changes the member in memory only. The payload built later carries the repaired text, while
  // the database row waits for commit_label_repair.
  member.extra_profile = profile.dump();
  return member.extra_profile;
}

// Called after a successful publish. Raising sensitive_revision also changes the id
// republish_event_id builds: a member at revision 4 is republished under 5 afterwards, so that
// event is not taken for an earlier one. A failure is only logged, as the event is already out.
void commit_label_repair(const db::PoolHandle& pool, std::int64_t member_id, const std::string& profile) {
  auto conn = pool->acquire();
  // A failed acquire is turned into the same result type as a failed statement, so one check
  // handles both.
  auto done = conn ? (*conn)->execute(
                         "UPDATE members SET extra_profile = ?, sensitive_revision = sensitive_revision + 1 WHERE id = ?",
                         profile, member_id)
                   : db::DbResult(std::unexpected(conn.error()));
  if (done) log::info(kTarget, "[Sync] 客户 {} 的字段标签修复已提交（投递成功之后）", member_id);
  else log::warn(kTarget, "[Sync] 客户 {} 的标签修复提交失败（事件已发出，本地留待下轮）: {}", member_id, done.error());
}

AppError database_error(std::string_view what, const std::string& why) {
  return AppError::database(fmt::format("{}: {}", what, why));
}

// What a run fixes when it starts: the pool, the own account, the payload form, and whether the
// marker says the run is already done (then nothing else happens).
struct RunStart {
  db::PoolHandle pool;
  std::int64_t own = 0;
  // A view is enough here: run_suffix returns either a view of a constant or an empty one, so
  // nothing it points to can expire during the run.
  std::string_view suffix;
  bool done = false;
};

// The order is pool, account, payload form, marker, and the first failure ends the run before
// anything is sent. The caller passes its own text for a failed marker read, so the error names
// the direction.
AppResult<RunStart> start_run(const SharedPool& shared, BackfillDirection direction, bool force,
                              std::string_view marker_read_error) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto own = current_matcher_db_id();
  if (!own) return fail(own.error());
  // The suffix is read once and kept. If the gate changes during the run, the marker still names
  // the form the run started with, and the next run sees a mismatch and repeats.
  RunStart run{*pool, *own, run_suffix()};
  // A forced run does not read the marker at all, so an unreadable marker cannot block it either.
  if (!force) {
    auto done = marker_matches(run.pool, direction, run.suffix);
    if (!done) return fail(database_error(marker_read_error, done.error()));
    run.done = *done;
  }
  return run;
}

// The end of a run that sent: the marker only when no client failed, then the background
// republish when a client was held back for its key.
AppResult<void> finish_run(const RunStart& run, BackfillDirection direction, std::uint32_t failed, bool held_back,
                           const StartRepublish& start_republish) {
  // Skipped rows and unreadable values do not count as failures, so the marker is written despite
  // them. Both callers raise failed whenever they set held_back, so a run that stores the marker
  // does not also start the republish.
  if (failed == 0) {
    if (auto stored = store_backfill_marker(run.pool, direction, run.suffix); !stored) return stored;
  }
  if (held_back) start_republish(run.pool, run.own);
  return {};
}

AppResult<std::vector<models::Member>> select_pending_members(const db::PoolHandle& pool,
                                                              std::optional<std::string_view> only_reason) {
  auto failed = [](const std::string& why) {
    return fail(AppError::database(fmt::format("捞取待补发客户失败: {}", why)));
  };
  auto conn = pool->acquire();
  if (!conn) return failed(conn.error());
  // The single bound value is used twice: null switches the filter off and selects every marked
  // member, while "local_storage" leaves members marked "unreadable" or "key_unavailable" alone.
  auto st = (*conn)->prepare(fmt::format("{} AND sensitive_sync_pending IS NOT NULL AND (?1 IS NULL OR sensitive_sync_pending = ?1)",
                                         models::MEMBER_SELECT_SQL));
  if (!st) return failed(st.error());
  st->bind(1, only_reason ? std::optional<std::string>(std::string(*only_reason)) : std::optional<std::string>());
  std::vector<models::Member> members;
  for (;;) {
    auto more = st->step();
    if (!more) return failed(more.error());
    if (!*more) break;
    auto member = models::member_from_row(*st);
    if (!member) return failed(member.error());
    members.push_back(std::move(*member));
  }
  return members;
}


}  // namespace

// The ordered JSON type keeps the keys in the order they are inserted; the plain type would sort
// them by name.
nlohmann::ordered_json UplinkBackfillReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["skipped"] = skipped;
  out["published"] = published;
  out["unreadable"] = unreadable;
  out["failed"] = failed;
  out["skippedRows"] = skipped_rows;
  return out;
}

nlohmann::ordered_json BackfillReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["skipped"] = skipped;
  out["published"] = published;
  out["rekeyed"] = rekeyed;
  out["unreadable"] = unreadable;
  out["failed"] = failed;
  out["skippedRows"] = skipped_rows;
  out["targets"] = targets;
  return out;
}

std::expected<std::optional<std::string>, std::string> read_backfill_marker(const db::PoolHandle& pool,
                                                                            std::string_view key) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->query_text("SELECT value FROM settings WHERE key = ?", key);
}

// The upsert relies on a unique key column in settings: a second write for the same key replaces
// the value instead of failing or adding a row.
AppResult<void> write_setting(const db::PoolHandle& pool, std::string_view key, std::string_view value) {
  auto conn = pool->acquire();
  auto done = conn ? (*conn)->execute(
                         "INSERT INTO settings(key, value) VALUES(?, ?)\n"
                         "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         key, value)
                   : db::DbResult(std::unexpected(conn.error()));
  if (!done) return fail(AppError::database(fmt::format("写入设置 {} 失败: {}", key, done.error())));
  return {};
}

AppResult<void> store_backfill_marker(const db::PoolHandle& pool, BackfillDirection direction,
                                      std::string_view suffix) {
  // Must build the text exactly as marker_matches does; if the two differ, no run is ever
  // recognised as done.
  return write_setting(pool, marker_key(direction), fmt::format("{}{}", kMarkerVersion, suffix));
}

AppResult<void> clear_backfill_markers(const db::PoolHandle& pool) {
  for (std::string_view key : {kUplinkBackfillMarker, kDownlinkBackfillMarker}) {
    // The two deletes are separate writes. If the second fails, the uplink marker is already gone,
    // which only means that the next uplink run sends its clients again.
    auto conn = pool->acquire();
    auto done = conn ? (*conn)->execute("DELETE FROM settings WHERE key = ?", key)
                     : db::DbResult(std::unexpected(conn.error()));
    if (!done) return fail(AppError::database(fmt::format("清回填标记 {} 失败: {}", key, done.error())));
  }
  return {};
}

// Sends the account's own members to its parent. A problem with one client is counted and the loop
// moves on, whereas a failed lookup or scan before the loop ends the run with an error.
AppResult<UplinkBackfillReport> backfill_client_uplink(const SharedPool& shared, bool force,
                                                       const StartRepublish& start_republish) {
  auto run = start_run(shared, BackfillDirection::Uplink, force, "读取上行回填标记失败");
  if (!run) return fail(run.error());
  if (run->done) return UplinkBackfillReport{.skipped = true};
  const db::PoolHandle& pool = run->pool;
  const std::int64_t own = run->own;
  UplinkBackfillReport report;

  auto parent_lookup = resolve_parent_matchmaker(pool, own);
  // There are two layers to check: the outer one is a failed lookup, the inner one a lookup that
  // found no parent.
  if (!parent_lookup) return fail(database_error("查询上级红娘失败", parent_lookup.error().message()));
  // No marker without a parent: the run did not send anything, and a parent linked later must
  // still receive the clients without anyone having to force a run.
  if (!*parent_lookup) return report;
  const std::int64_t parent = **parent_lookup;

  auto members = read_members(pool, " AND matchmaker_id = ?", own);
  if (!members) return fail(database_error("扫描待上行回填客户失败", members.error()));

  bool held_back = false;
  for (auto& member : *members) {
    // The uid is the part of the event id that tells clients apart. With an empty one, every such
    // row would share "uplink-backfill--4-v2" and be taken for the same event.
    if (!member.client_uid || member.client_uid->empty()) {
      log::warn(kTarget, "[Sync] 上行回填：客户 {} 没有 client_uid，跳过", member.id);
      ++report.skipped_rows;
      continue;
    }
    const Decision decision = classify_sensitive_for_publish(member);
    // A deferred client counts as failed, which keeps the marker from being written, so the next
    // run tries it again. The mark and held_back hand it to the background republish as well.
    if (decision.kind == Decision::Kind::Defer) {
      log::warn(kTarget, "[Sync] 上行回填客户 {}：敏感字段密钥未就绪，本轮不投递", member.id);
      mark_key_unavailable(pool, member.id);
      held_back = true;
      ++report.failed;
      continue;
    }
    std::string event_id = backfill_event_id("uplink-backfill", *member.client_uid, parent, decision);
    nlohmann::json data = sync::build_member_payload(member, decision);
    sync::attach_restated_versions(pool, data);
    // The id and the payload are moved into the call and must not be used after it; the log lines
    // below read from the member instead.
    auto published = sync::publish_event_from_backfill(std::move(event_id), std::move(data), pool, own, parent);
    if (!published) {
      log::warn(kTarget, "[Sync] 上行回填客户 {} → {} 失败: {}", member.id, parent, published.error());
      ++report.failed;
      continue;
    }
    ++report.published;
    // Counted on top of published, so 10 published with 2 unreadable means 10 events, not 12. This
    // does not set held_back: the mark alone leaves the client to a later republish.
    if (left_out_values(decision)) {
      ++report.unreadable;
      mark_unreadable(pool, member.id);
    }
  }

  // A failed marker write is returned as the error of the whole run although events have gone out.
  // Running it again repeats the same ids as long as the payload form is the same.
  if (auto finished = finish_run(*run, BackfillDirection::Uplink, report.failed, held_back, start_republish); !finished)
    return fail(finished.error());
  log::info(kTarget, "[Sync] 上行回填 → {}: 投递 {} 条（其中联系方式不可读 {} 条），失败 {}，跳过 {}", parent,
            report.published, report.unreadable, report.failed, report.skipped_rows);
  return report;
}

// Sends members owned by direct subordinates to those owners. It differs from the uplink in three
// ways: the receiver is chosen per row, sealed values are relabelled for the owner first, and the
// payload carries the custody generation.
AppResult<BackfillReport> downlink_backfill(const SharedPool& shared, bool force, const StartRepublish& start_republish) {
  auto run = start_run(shared, BackfillDirection::Downlink, force, "读取下行回填标记失败");
  if (!run) return fail(run.error());
  if (run->done) return BackfillReport{.skipped = true};
  const db::PoolHandle& pool = run->pool;
  const std::int64_t own = run->own;
  BackfillReport report;

  auto children = fetch_child_matchmaker_ids(pool, own);
  if (!children) return fail(database_error("查询下级红娘失败", children.error().message()));
  report.targets = children->size();
  // No marker without subordinates: a subordinate that appears later must still get its clients.
  if (children->empty()) return report;

  auto generations = read_custody_generations(pool);
  if (!generations) return fail(database_error("读取托管世代失败", generations.error()));
  // Leaves out members without an owner and the account's own, which the uplink handles. The owner
  // is therefore set on each row, and the fallback to 0 below is only a default.
  auto members = read_members(pool, " AND matchmaker_id IS NOT NULL AND matchmaker_id != ?", own);
  if (!members) return fail(database_error("扫描待回填客户失败", members.error()));

  bool held_back = false;
  for (auto& member : *members) {
    const std::int64_t owner = member.matchmaker_id.value_or(0);
    // A row may belong to someone who is not a direct subordinate. It is skipped before any
    // relabelling, so no value is sealed for an account this run does not send to.
    if (std::find(children->begin(), children->end(), owner) == children->end()) {
      log::warn(kTarget, "[Sync] 客户 {} 的所有者 {} 不在本设备的下级列表中，跳过回填", member.id, owner);
      ++report.skipped_rows;
      continue;
    }
    if (!member.client_uid || member.client_uid->empty()) {
      log::warn(kTarget, "[Sync] 客户 {} 没有 client_uid，跳过回填", member.id);
      ++report.skipped_rows;
      continue;
    }
    // The repaired profile travels in the event but is stored only once the owner holds it: an
    // undelivered client keeps its old ciphertext, which this device can still open.
    const std::optional<std::string> repaired = repair_labels_for_owner(member, own, owner);
    // Counted before the publish, so rekeyed also includes clients that are then deferred or fail,
    // and it can be higher than published.
    if (repaired) ++report.rekeyed;

    // Has to come after the repair, because the decision and the payload must both be made from
    // the relabelled profile.
    const Decision decision = classify_sensitive_for_publish(member);
    if (decision.kind == Decision::Kind::Defer) {
      log::warn(kTarget, "[Sync] 回填客户 {}：敏感字段密钥未就绪，本轮不投递", member.id);
      mark_key_unavailable(pool, member.id);
      held_back = true;
      ++report.failed;
      continue;
    }
    std::string event_id = backfill_event_id("backfill", *member.client_uid, owner, decision);
    nlohmann::json data = sync::build_member_payload(member, decision);
    auto generation = generations->find(*member.client_uid);
    // With 3 recorded for this client the event carries 3; without a row it carries 0, so the
    // member is present in every downlink payload.
    data["backfill_version"] = generation == generations->end() ? 0 : generation->second;
    sync::attach_restated_versions(pool, data);
    auto published = sync::publish_event_from_backfill(std::move(event_id), std::move(data), pool, own, owner);
    if (!published) {
      log::warn(kTarget, "[Sync] 回填客户 {} → 红娘 {} 失败（标签修复未提交，原密文保持原样）: {}", member.id, owner,
                published.error());
      ++report.failed;
      continue;
    }
    ++report.published;
    // Only reached after a successful publish. The branches above leave through continue, so their
    // rows keep the old profile and only the copy in memory was changed.
    if (repaired) commit_label_repair(pool, member.id, *repaired);
    if (left_out_values(decision)) {
      ++report.unreadable;
      mark_unreadable(pool, member.id);
    }
  }

  if (auto finished = finish_run(*run, BackfillDirection::Downlink, report.failed, held_back, start_republish); !finished)
    return fail(finished.error());
  log::info(kTarget, "[Sync] 下行回填: 投递 {} 条（重加密 {} 行，联系方式不可读 {} 条），失败 {}，跳过 {}，下级 {} 位",
            report.published, report.rekeyed, report.unreadable, report.failed, report.skipped_rows, report.targets);
  return report;
}

// Takes the pool and the account from the caller instead of calling start_run, and works for one
// receiver only. The relation to the requester decides which clients are sent, which id prefix
// they get and whether labels are repaired.
AppResult<RestoreBackfillReport> backfill_for_restore(const db::PoolHandle& pool, std::int64_t own,
                                                      std::int64_t requester, std::int64_t restore_generation) {
  auto parent = resolve_parent_matchmaker(pool, own);
  if (!parent) return fail(database_error("查询上级红娘失败", parent.error().message()));
  // The parent is checked first, so the subordinates are read only when the requester is not the
  // parent.
  const bool to_parent = *parent && **parent == requester;
  if (!to_parent) {
    auto children = fetch_child_matchmaker_ids(pool, own);
    if (!children) return fail(database_error("查询下级红娘失败", children.error().message()));
    if (std::find(children->begin(), children->end(), requester) == children->end()) {
      log::warn(kTarget, "[Sync] 恢复补发：{} 既不是本机的上级也不是直属下级，不补发", requester);
      // Returned as a success with the flag set, so the caller can tell a refused requester from a
      // database failure.
      return RestoreBackfillReport{.unrelated = true};
    }
  }
  // The parent holds this account's clients; a subordinate holds its own.
  auto members = read_members(pool, " AND matchmaker_id = ?", to_parent ? own : requester);
  if (!members) return fail(database_error("扫描待回填客户失败", members.error()));
  auto generations = read_custody_generations(pool);
  if (!generations) return fail(database_error("读取托管世代失败", generations.error()));

  RestoreBackfillReport report{.to_parent = to_parent};
  for (auto& member : *members) {
    // Rows without a uid are passed over without a count or a log line, so published plus failed
    // can be less than the number of rows read.
    if (!member.client_uid || member.client_uid->empty()) continue;
    const std::optional<std::string> repaired =
        to_parent ? std::nullopt : repair_labels_for_owner(member, own, requester);
    const Decision decision = classify_sensitive_for_publish(member);
    // Only counted here: this path sets no pending mark and starts no republish, so the caller
    // learns of the client from failed.
    if (decision.kind == Decision::Kind::Defer) {
      log::warn(kTarget, "[Sync] 恢复补发客户 {}：敏感字段密钥未就绪，本轮不投递", member.id);
      ++report.failed;
      continue;
    }
    // For client "c-9", requester 7 and generation 3, a subordinate gets "backfill-c-9-7-v2-r3"
    // and a parent "uplink-backfill-c-9-7-v2-r3", each with "-pv2" before "-r3" when opened.
    std::string event_id = backfill_event_id(to_parent ? "uplink-backfill" : "backfill", *member.client_uid,
                                             requester, decision, restore_generation);
    nlohmann::json data = sync::build_member_payload(member, decision);
    // The generation goes to subordinates only, as in the regular backfills: the uplink payload
    // has no such member.
    if (!to_parent) {
      auto generation = generations->find(*member.client_uid);
      data["backfill_version"] = generation == generations->end() ? 0 : generation->second;
    }
    sync::attach_restated_versions(pool, data);
    if (auto published = sync::publish_event_from_backfill(std::move(event_id), std::move(data), pool, own, requester);
        !published) {
      log::warn(kTarget, "[Sync] 恢复补发客户 {} → {} 失败: {}", member.id, requester, published.error());
      ++report.failed;
      continue;
    }
    ++report.published;
    if (repaired) commit_label_repair(pool, member.id, *repaired);
  }
  log::info(kTarget, "[Sync] 恢复补发 → {}（恢复世代 {}）: 投递 {} 条，失败 {}", requester, restore_generation,
            report.published, report.failed);
  return report;
}

// Client "c-9", target 7, revision 5, with "phone" and "email" left out gives
// "republish-c-9-7-5-phone-email-pv2". Once "phone" can be read the id becomes
// "republish-c-9-7-5-email-pv2", so the fuller event counts as new. The keys are joined in list
// order, so that order has to be stable for the id to repeat.
std::string republish_event_id(const models::Member& member, std::int64_t target, const Decision& decision) {
  const bool plaintext = decision.kind == Decision::Kind::PlaintextV2;
  std::string fields;
  if (plaintext) {
    for (const auto& key : decision.unavailable_keys) {
      if (!fields.empty()) fields += "-";
      fields += key;
    }
  }
  if (fields.empty()) fields = "all";
  return fmt::format("republish-{}-{}-{}-{}{}", member.client_uid.value_or(""), target, member.sensitive_revision,
                     fields, plaintext ? "-pv2" : "");
}

AppResult<std::uint32_t> republish_pending_sensitive_members(const db::PoolHandle& pool, std::int64_t account_id,
                                                              std::optional<std::string_view> only_reason) {
  auto members = select_pending_members(pool, only_reason);
  if (!members) return fail(members.error());
  // The parent is read once, when the first of the account's own members needs it: a selection
  // without one (every polling tick where nothing is marked) reads nothing more. A failed read only
  // holds back the account's own members.
  std::optional<AppResult<std::optional<std::int64_t>>> parent_read;
  auto parent = [&]() -> const AppResult<std::optional<std::int64_t>>& {
    // Whatever the first lookup gives is kept for the whole run, a failure included, so a broken
    // lookup is not repeated for each member.
    if (!parent_read) parent_read = resolve_parent_matchmaker(pool, account_id);
    return *parent_read;
  };

  std::uint32_t count = 0;
  for (auto& member : *members) {
    auto decision = classify_sensitive_for_publish(member);
    // The mark stays as it is, so a later run picks the member up again when its keys may be
    // ready.
    if (decision.kind == Decision::Kind::Defer) continue;
    if (!member.matchmaker_id) continue;
    std::int64_t target = *member.matchmaker_id;
    if (target == account_id) {
      const auto& up = parent();
      // An unknown parent is not the same as no parent: here the mark must stay, or the member
      // would be lost to later runs.
      if (!up) continue;
      if (!*up) {
        // Nobody above this account holds its members: nothing is owed.
        (void)clear_sensitive_sync_pending(pool, member.id);
        continue;
      }
      target = **up;
    }
    std::string event_id = republish_event_id(member, target, decision);
    nlohmann::json data = sync::build_member_payload(member, decision);
    sync::attach_restated_versions(pool, data);
    if (!member.client_uid || member.client_uid->empty()) {
      log::warn(kTarget, "[Sync] 补发客户 {} 没有 client_uid，标记清除（发出去必被拒）", member.id);
      // Without a uid a retry can never succeed, so the mark is removed to stop the member from
      // being selected on every run.
      if (auto r = clear_sensitive_sync_pending(pool, member.id); !r) return fail(r.error());
      continue;
    }
    if (auto published = sync::publish_event_from_backfill(std::move(event_id), std::move(data), pool, account_id, target);
        !published) {
      log::warn(kTarget, "[Sync] 补发客户 {} 失败，保留待发标记: {}", member.id, published.error());
      continue;
    }
    const bool left_out = decision.kind == Decision::Kind::PlaintextV2 && !decision.unavailable_keys.empty();
    // A member sent with values left out stays selectable under "unreadable", so a later
    // unfiltered run sends it again; a complete one leaves the selection.
    auto marked = left_out ? set_sensitive_sync_pending(pool, "unreadable", member.id)
                           : clear_sensitive_sync_pending(pool, member.id);
    // Stops the run although this event was delivered. The member keeps its earlier mark, and
    // while its state is unchanged a later run sends it under the same id.
    if (!marked) return fail(marked.error());
    ++count;
  }
  return count;
}

// Passes one reason as the filter, so members waiting for keys or marked unreadable are not sent
// again on each round. Nothing is logged when there was nothing to send.
void resend_members_left_unqueued(const db::PoolHandle& pool, std::int64_t account_id) {
  const auto local_storage = sync::defer_reason_code(sync::DeferReason::LocalStorage);
  if (auto sent = republish_pending_sensitive_members(pool, account_id, local_storage); !sent)
    log::warn(kTarget, "[Sync] 补发待发客户失败: {}", sent.error().to_string());
  else if (*sent > 0)
    log::info(kTarget, "[Sync] 补发了 {} 位待发客户", *sent);
}

void register_backfill_commands(Catalogue& catalogue, StartRepublish start_republish) {
  // The callback is captured by value: the handler stays in the catalogue after this function has
  // returned, when a reference to the parameter would dangle. A missing "force" counts as false.
  catalogue.add("backfill_client_uplink", CommandKind::Task, [start_republish](CommandCall& call) -> CommandOutcome {
    bool force = call.args.optional<bool>("force").value_or(false);
    auto report = backfill_client_uplink(call.shared_pool(), force, start_republish);
    if (!report) return reject(report.error());
    return report->to_json();
  });
  catalogue.add("backfill_client_downsync", CommandKind::Task, [start_republish](CommandCall& call) -> CommandOutcome {
    bool force = call.args.optional<bool>("force").value_or(false);
    auto report = downlink_backfill(call.shared_pool(), force, start_republish);
    if (!report) return reject(report.error());
    return report->to_json();
  });
  // Passes no reason, so it covers every marked member, unlike resend_members_left_unqueued. The
  // reply is the number of members sent and re-marked.
  catalogue.add("republish_pending_sensitive", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto own = current_matcher_db_id();
    if (!own) return reject(own.error());
    return reply_with(republish_pending_sensitive_members(*pool, *own));
  });
}

}  // namespace corvalen
