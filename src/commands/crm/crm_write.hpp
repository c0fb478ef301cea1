// The member write commands and their building blocks: creating one member (add_member), importing
// many (bulk_add_members), the duplicate-contact check, saving an edited member (update_member)
// with its guard against sensitive values changed meanwhile, and the repair of contact values
// sealed under the wrong owner's label. The page's member object is read leniently
// (models::json_reader's member readers). Commands run on the worker pool; each statement uses a
// pooled connection, the creation and the import their own transaction. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/sensitive.hpp"
#include "commands/catalogue.hpp"
#include "domain/owner_chain.hpp"
#include "domain/pool.hpp"
#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"
#include "models/member.hpp"

namespace corvalen {

// ---- duplicate contacts --------------------------------------------------------------------------

// The name of the matchmaker owning a member whose stored hash is one of `lookup`'s (phone first):
// the message "该手机号已存在，当前归属于红娘：{}" / "该微信号已存在，当前归属于红娘：{}" naming the
// owner as this device knows them (the name, the role while the row carries only its
// placeholder, "未知红娘" without a row), or none. Runs on `conn`, so inside a transaction it also
// sees that transaction's own rows. DATABASE_ERROR with the driver's text.
AppResult<std::optional<std::string>> find_duplicate_contact_owner(db::Connection& conn, const ContactLookup& lookup);
// The same for plain values (absent, empty and the unreadable marker are left out) looked up under
// every owner this device holds clients of and `matchmaker_id` (contact_lookup_scope), on a
// pooled connection; the hash failure is returned unchanged.
AppResult<std::optional<std::string>> find_duplicate_contact_owner(const db::PoolHandle& pool,
                                                                   const std::optional<std::string>& phone,
                                                                   const std::optional<std::string>& wechat,
                                                                   std::int64_t matchmaker_id);

// The duplicate check's bound: a phone or WeChat id past the member write's bound of a contact
// (kMemberShortTextChars) is refused with the bounds' message ("手机号过长（最多 100 个字符）")
// before anything reads or hashes it. None when both are within it.
std::optional<AppError> contact_check_refusal(const std::optional<std::string>& phone,
                                              const std::optional<std::string>& wechat);

// How the phone value `phone` reads, as read_phone_numbers answers it for the form and the import
// to show: {"kind": "number" | "foreign" | "noNumber" | "shortened" | "unread" | "tooLong",
// "shown": the number read ("139 1234 5678"), "extension": "801", "others": the further numbers
// as written}; a value past the bound of a contact is not read ("tooLong" alone).
nlohmann::ordered_json phone_cell_reading(std::string_view phone);

// ---- commands -------------------------------------------------------------------------------------

// Creates one member from the page's object and returns its id. The duplicate re-check and the
// insert run in one immediate transaction, so two creations of one contact cannot both pass.
AppResult<std::int64_t> add_member(const SharedPool& shared, const nlohmann::json& data);

// What an import did with its rows. A row is named by the sheet's row it came from (the
// command's `sheetRows`), else by its place in `members` (1 for the first).
struct ImportReport {
  struct Refusal {
    std::int64_t row = 0;
    std::string message;  // why it was not stored: a bound's text, or "插入失败: {driver's text}"
  };
  std::int64_t inserted = 0;
  std::vector<std::int64_t> duplicates;  // rows skipped because their phone or WeChat id is held
  std::vector<Refusal> refused;          // rows refused and left out

  nlohmann::ordered_json to_json() const;  // {"inserted","duplicates","refused":[{"row","message"}]}
};

// Imports `members` for `matchmaker_id` in one transaction (administrators only). Rows whose phone
// or WeChat id is stored already, also by an earlier row of the same import, are skipped; a row
// past a member bound, or one whose insert a constraint refuses, is left out and named; every other
// row is stored. `sheet_rows` (empty, or one entry per member) names the rows. A failure that is no
// row's own (the database, the keys) rolls everything back.
AppResult<ImportReport> bulk_add_members(const SharedPool& shared, const nlohmann::json& members,
                                         std::int64_t matchmaker_id, std::span<const std::int64_t> sheet_rows = {});

// The staff write scope over one stored member: its own client passes; no row or no owner is
// UNKNOWN_ERROR "客户不存在", another owner FORBIDDEN "无权修改其他红娘的客户".
AppResult<void> check_member_write_access(std::int64_t current_account, bool row_exists,
                                          std::optional<std::int64_t> stored_owner);
// The same for the logged-in account: reads the role (its failure is returned), and for staff the
// account id and the member's owner on `conn`. Every other role passes.
AppResult<void> require_member_write_scope(db::Connection& conn, std::int64_t member_id);

// What a save of the edit form did, in form keys: the reply of update_member to a page that sent
// the values its form was loaded with.
struct MemberSaveReport {
  std::vector<std::string> saved;      // keys this save changed
  std::vector<std::string> kept;       // keys changed meanwhile elsewhere, which this save left as they were
  std::vector<std::string> contested;  // keys a colleague changed meanwhile and this save changed too:
                                       // this save's value is the newer and stays, the one it replaced
                                       // is in the conflict history (a key this account itself saved
                                       // meanwhile, from another form, is not one)

  nlohmann::ordered_json to_json() const;  // {"savedFields", "keptFields", "conflictFields"}
};

// Saves the edited member `id`: the plan (the stored record read, the checks, the sealing) before
// the writer's turn, the write in it (the record read again), what follows the commit after it.
// Without `loaded` the form replaces the stored record: a non-empty `sensitive_snapshot` that no
// longer matches the stored sensitive values, or another save landing between the plan and the
// write, is CONFLICT "这条客户在你编辑期间已被改动，请刷新后重试" and nothing is overwritten (any other
// write landing meanwhile has the plan worked out again on the new record); the answer is none.
// With `loaded` (the values the form was loaded with) only the keys the user edited are written,
// over the current stored record (form_edits), so that what changed meanwhile elsewhere is kept;
// the snapshot is not needed then, a write landing between the plan and the write makes the plan
// run once more on the new record inside the write's transaction, and the answer reports
// what was saved, kept and contested. Each contested field is a conflict row here with both values,
// and travels so that the device whose value it replaced writes its own.
AppResult<std::optional<MemberSaveReport>> update_member(const SharedPool& shared, std::int64_t id,
                                                         const nlohmann::json& data,
                                                         const std::optional<std::string>& sensitive_snapshot,
                                                         const std::optional<nlohmann::json>& loaded = std::nullopt);

// The answer of repair_member_sensitive_labels.
struct LabelRepairReport {
  std::uint32_t repaired = 0;
  std::vector<LabelRepairSkip> skipped;
  std::vector<std::string> still_unreadable;
  std::vector<std::string> readable;

  nlohmann::ordered_json to_json() const;  // {"repaired","skipped","stillUnreadable","readable"}
};

// Re-seals the member's contact values from the logged-in account's label to its owner's, stores
// them (CONFLICT when the member changed meanwhile) and reports what the owner's label opens now.
AppResult<LabelRepairReport> repair_member_sensitive_labels(const SharedPool& shared, std::int64_t member_id);

// add_member, bulk_add_members, check_duplicate_contact, read_phone_numbers, update_member,
// repair_member_sensitive_labels.
void register_crm_write_commands(Catalogue& catalogue);

}  // namespace corvalen
