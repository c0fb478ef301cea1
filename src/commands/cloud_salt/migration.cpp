/*
 * Moves the members' sensitive contact fields from the legacy field keys to keys that also depend
 * on the cloud salt. An admin's run collects the owners and gives them in batches to
 * migrate_batch, which stores rewritten profiles and their done marks in one transaction. Each
 * field is opened with a legacy key, sealed again and test-opened before it replaces the old
 * value; one that fails is skipped. The marks in migration_fields let a later call continue after
 * a failure, and a settings flag refuses another run after a complete one.
 */
#include "commands/cloud_salt/migration.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::cloud_salt";
// These names are both the members looked up in a profile and the second half of the tracking
// keys, so renaming one also detaches it from marks already stored.
constexpr std::array<std::string_view, 4> kSensitiveFields = {"phone", "wechat", "qq", "otherSocialMedia"};

// Member 42 and "phone" give "42.phone". Writing and checking a mark both go through here, so the
// two forms cannot drift apart.
std::string field_key(std::int64_t member_id, std::string_view field) { return fmt::format("{}.{}", member_id, field); }

// The plaintext of a legacy value: the 600,000-iteration key first, then the older 100,000 one.
std::expected<std::string, std::string> open_legacy(std::string_view value, std::int64_t owner_id) {
  auto key = crypto::derive_field_key_cached(crypto::label_salt_material(owner_id), crypto::kFieldKeyIterations);
  if (!key) return std::unexpected(key.error());
  // A failed decryption is how a value under another key shows itself. The older key is derived
  // only then, which spares its cost for values the first key opens.
  if (auto plain = crypto::decrypt_from_base64(value, *key)) return std::move(*plain);
  auto older = crypto::derive_legacy_field_key(owner_id);
  if (!older) return std::unexpected(older.error());
  auto plain = crypto::decrypt_from_base64(value, *older);
  // Ends here too for a value already in the new format, since neither legacy key opens it; the
  // caller then leaves that value as it is.
  if (!plain) return std::unexpected(fmt::format("旧密钥严格解密失败 (非有效旧格式密文): {}", plain.error().to_string()));
  return std::move(*plain);
}

// The value re-sealed under the member field key and checked to open again.
std::expected<std::string, std::string> reseal(const std::string& plain, std::int64_t owner_id,
                                               const crypto::CloudSalt& cloud_salt) {
  std::string sealed;
  if (!plain.empty()) {
    auto key = crypto::derive_member_field_key(owner_id, cloud_salt);
    if (!key) return std::unexpected(key.error());
    auto blob = crypto::encrypt_to_base64(*key, crypto::as_bytes(plain));
    if (!blob) return std::unexpected(blob.error());
    sealed = std::move(*blob);
  }
  // The key is derived afresh for the check. The caller overwrites the legacy value with this
  // result, so a blob that does not open must be refused here, while the old value still exists.
  auto check_key = crypto::derive_member_field_key(owner_id, cloud_salt);
  if (!check_key) return std::unexpected(check_key.error());
  if (auto back = crypto::decrypt_from_base64(sealed, *check_key); !back) {
    return std::unexpected(fmt::format("迁移后验证失败: {}", back.error().to_string()));
  }
  return sealed;
}

// Puts the failing step in front of the database's own text, so that similar causes can be told
// apart.
AppError db_error(std::string_view what, const std::string& cause) {
  return AppError::database(fmt::format("{}: {}", what, cause));
}

// One batch of owners in one transaction; the number of fields it re-encrypted.
AppResult<std::uint32_t> migrate_batch(db::Connection& conn, std::span<const std::int64_t> owners,
                                       const crypto::CloudSalt& salt, const std::set<std::string>& done) {
  // Covers both the rewritten profiles and their done marks. A mark stored without its rewrite
  // would make a later run pass over a field still under its legacy key.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(db_error("开启事务失败", tx.error()));
  std::uint32_t count = 0;
  for (std::int64_t owner : owners) {
    struct Member {
      std::int64_t id;
      std::string profile;
    };
    // Read completely before the updates start, so that the query is not being stepped while the
    // table it reads is changed.
    std::vector<Member> members;
    {
      auto st = conn.prepare("SELECT id, extra_profile FROM members WHERE matchmaker_id = ?");
      if (!st) return fail(db_error("查询 members 失败", st.error()));
      st->bind_all(owner);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(db_error("查询 members 失败", row.error()));
        if (!*row) break;
        members.push_back({st->get_int(0), st->get_text(1)});
      }
    }
    for (const auto& m : members) {
      auto read = json_text::parse_ordered(m.profile);
      if (!read && read.error().kind == json_text::ParseFailure::TooDeep) {
        // Stored before nesting was bounded: no field of it can be read, and the batch goes on.
        log::warn(kTarget, "[迁移] 客户 {} 的 extra_profile 嵌套过深（{}），跳过字段迁移", m.id, read.error().message);
        continue;
      }
      // Other parse failures, unlike excessive nesting, end the batch before its commit and with
      // it the whole run; batches committed earlier stay.
      if (!read) return fail(AppError::unknown(fmt::format("解析 extra_profile 失败 (id={}): {}", m.id, read.error().message)));
      nlohmann::ordered_json profile = std::move(*read);
      std::uint32_t fields = reencrypt_member_fields(profile, owner, m.id, salt, done);
      // With no field converted, the member is neither rewritten nor marked, so a later run looks
      // at it again.
      if (fields == 0) continue;
      std::string text;
      // The JSON library throws when a string is not valid UTF-8; here that becomes an ordinary
      // failure result.
      try {
        text = profile.dump();
      } catch (const nlohmann::json::exception& e) {
        return fail(AppError::unknown(fmt::format("序列化 extra_profile 失败: {}", e.what())));
      }
      if (auto r = conn.execute("UPDATE members SET extra_profile = ? WHERE id = ?", text, m.id); !r) {
        return fail(db_error("更新 members 失败", r.error()));
      }
      // Every text-valued sensitive field of the rewritten member is recorded, skipped ones too.
      for (auto field : kSensitiveFields) {
        auto key = field_key(m.id, field);
        auto it = profile.find(field);
        // `done` is the state from the start of the run and is not extended here. Empty texts are
        // marked as well: a member 7 with a converted phone and an empty qq gets "7.phone" and
        // "7.qq".
        if (done.contains(key) || it == profile.end() || !it->is_string()) continue;
        if (auto r = conn.execute("INSERT INTO migration_fields(field_key, status) VALUES(?, 'done') "
                                  "ON CONFLICT(field_key) DO UPDATE SET status = 'done'",
                                  key);
            !r) {
          return fail(db_error("标记迁移字段失败", r.error()));
        }
      }
      count += fields;
    }
  }
  if (auto c = tx->commit(); !c) return fail(db_error("提交事务失败", c.error()));
  return count;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CloudSaltMigrationResult& r) {
  j["totalMembers"] = r.total_members;
  j["migratedFields"] = r.migrated_fields;
  j["batches"] = r.batches;
}

std::uint32_t reencrypt_member_fields(nlohmann::ordered_json& profile, std::int64_t owner_id, std::int64_t member_id,
                                      const crypto::CloudSalt& cloud_salt, const std::set<std::string>& done) {
  // A profile that is not an object is left alone and counts as nothing converted. This function
  // touches only the JSON; storing the result is up to the caller.
  if (!profile.is_object()) return 0;
  std::uint32_t count = 0;
  for (auto field : kSensitiveFields) {
    const std::string key = field_key(member_id, field);
    if (done.contains(key)) continue;
    auto it = profile.find(field);
    if (it == profile.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto plain = open_legacy(it->get_ref<const std::string&>(), owner_id);
    // A failed opening passes its error on into `sealed`, so both kinds of failure meet in the one
    // check below.
    auto sealed = plain ? reseal(*plain, owner_id, cloud_salt) : std::unexpected(plain.error());
    // Wiped before the outcome is checked, so the plaintext is cleared whether or not the sealing
    // worked.
    if (plain) crypto::wipe(*plain);
    // The member keeps its old value and is not counted, and the remaining fields are still tried.
    if (!sealed) {
      log::warn(kTarget, "[迁移] 字段 {} 跳过（可能已是新格式）: {}", key, AppError::crypto(sealed.error()).to_string());
      continue;
    }
    *it = std::move(*sealed);
    ++count;
  }
  return count;
}

AppResult<CloudSaltMigrationResult> run_cloud_salt_migration(const SharedPool& shared) {
  // Checked before the salt or the database is touched, so a refused caller causes no work.
  if (auto gate = require_admin("执行密钥迁移"); !gate) return fail(gate.error());
  // Required here, unlike in the key warm-up: the new keys cannot be derived without it.
  auto salt_key = current_cloud_salt();
  if (!salt_key) return fail(salt_key.error());
  // The destructor wipes this copy on each of the many early returns below, which a wipe at the
  // end of the function would miss.
  struct WipedSalt {
    crypto::CloudSalt bytes{};
    ~WipedSalt() { crypto::wipe(bytes.data(), bytes.size()); }
  } wiped;
  std::copy_n(salt_key->data(), wiped.bytes.size(), wiped.bytes.begin());
  const crypto::CloudSalt& salt = wiped.bytes;
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto conn = (*pool)->acquire();
  if (!conn) return fail(db_error("查询迁移标记失败", conn.error()));
  auto& c = **conn;

  auto flag = c.query_text("SELECT value FROM settings WHERE key = 'cloud_salt_migrated'");
  if (!flag) return fail(db_error("查询迁移标记失败", flag.error()));
  // The presence of the row is what counts, not its value.
  if (*flag)
    return fail(AppError::unknown("已经完成 cloud_salt 迁移，无需重复操作").with_reason(std::string(kAlreadyMigratedReason)));
  // Recorded after the refusals above, so a rejected call leaves no start event. A start without a
  // matching complete event means the run failed or was cut short.
  record_audit_event_or_log(c, "salt.migration.start", std::nullopt, std::nullopt, nlohmann::ordered_json::object());

  if (auto r = c.exec("CREATE TABLE IF NOT EXISTS migration_fields (field_key TEXT PRIMARY KEY, status TEXT NOT NULL "
                      "DEFAULT 'pending')");
      !r) {
    return fail(db_error("创建迁移追踪表失败", r.error()));
  }
  // A table left by an unfinished run is kept by the IF NOT EXISTS above, and its marks are loaded
  // here so that those fields are skipped.
  std::set<std::string> done;
  {
    auto st = c.prepare("SELECT field_key FROM migration_fields WHERE status = 'done'");
    if (!st) return fail(db_error("查询已完成字段失败", st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(db_error("查询已完成字段失败", row.error()));
      if (!*row) break;
      done.insert(st->get_text(0));
    }
  }
  std::vector<std::int64_t> owners;
  {
    // Field keys are derived from the owner's id, so members without an owner are left out.
    auto st = c.prepare("SELECT DISTINCT matchmaker_id FROM members WHERE matchmaker_id IS NOT NULL");
    if (!st) return fail(db_error("查询 matchmaker_id 失败", st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(db_error("查询 matchmaker_id 失败", row.error()));
      if (!*row) break;
      owners.push_back(st->get_int(0));
    }
  }

  CloudSaltMigrationResult result;
  // Counts distinct owners, not client rows: 5 owners with 40 clients between them give 5.
  result.total_members = static_cast<std::uint32_t>(owners.size());
  for (std::size_t start = 0; start < owners.size(); start += kMigrationBatchOwners) {
    // The minimum cuts the last batch to what is left, since a span must not reach past its end.
    // With a batch size of 10, 25 owners would give 10, 10 and 5.
    auto batch = std::span(owners).subspan(start, std::min(kMigrationBatchOwners, owners.size() - start));
    auto fields = migrate_batch(c, batch, salt, done);
    // Batches already committed stay, and so does the tracking table, so the next call continues
    // from them.
    if (!fields) return fail(fields.error());
    ++result.batches;
    result.migrated_fields += *fields;
    log::info(kTarget, "[迁移] 批次 {} 完成，迁移 {} 个字段", result.batches, *fields);
  }

  // Reached only when all batches are committed; until then the marks are needed to continue and
  // the flag must not block another call.
  if (auto r = c.exec("DROP TABLE IF EXISTS migration_fields"); !r) return fail(db_error("删除迁移追踪表失败", r.error()));
  if (auto r = c.exec("INSERT INTO settings(key, value) VALUES('cloud_salt_migrated', 'true') "
                      "ON CONFLICT(key) DO UPDATE SET value = 'true'");
      !r) {
    return fail(db_error("写入迁移标记失败", r.error()));
  }
  // Built as a map, so its members go in byte order like every runtime-built payload.
  nlohmann::json details{{"total_members", result.total_members},
                         {"migrated_fields", result.migrated_fields},
                         {"batches", result.batches}};
  record_audit_event_or_log(c, "salt.migration.complete", std::nullopt, std::nullopt,
                            nlohmann::ordered_json(details));
  return result;
}

void register_cloud_salt_migration_commands(Catalogue& catalogue) {
  // The shared pool is passed on unresolved; the run checks for admin rights before it looks for
  // an open account.
  catalogue.add("migrate_to_cloud_salt", CommandKind::Task,
                [](CommandCall& call) { return reply_with(run_cloud_salt_migration(call.shared_pool())); });
}

}  // namespace corvalen
