/*
 * Creates and deletes the inactive matchmaker rows that stand in for invited staff. Creation is
 * purely local: it picks a name, inserts the row and returns its id and name. Deletion also
 * involves the cloud: it checks the row's status, reads the invitation list, refuses if one was
 * accepted, voids the pending ones and only then removes the row. Both operations require an
 * administrator and take the pool a second time for the audit record, which is skipped when the
 * pool is no longer available.
 */
#include "commands/matchmaker/placeholders.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/oss_upload.hpp"
#include "commands/matchmaker/dependencies.hpp"
#include "commands/matchmaker/invitations.hpp"
#include "commands/text_bounds.hpp"
#include "domain/audit.hpp"
#include "domain/http.hpp"
#include "domain/identity.hpp"
#include "models/matchmaker.hpp"
#include "models/record_fields.hpp"
#include "utils/http_client.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

using models::field;

constexpr std::string_view kBaseName = "新红娘";
constexpr std::int64_t kDefaultAllocatedEnergy = -1;
constexpr std::string_view kNotFound = "未找到该红娘记录";

const std::array kCreateFields{field<&CreateMatchmakerInvitationPayload::name>("name", "")};
const models::RecordSpec<CreateMatchmakerInvitationPayload> kCreateSpec{"CreateMatchmakerInvitationPayload",
                                                                        kCreateFields, true};

// Reads the names of all rows whatever their status, so a default name also avoids those of
// resigned staff. Duplicate names collapse in the set, and the transparent comparator lets callers
// look up a string_view without building a string.
std::expected<std::set<std::string, std::less<>>, std::string> read_all_names(db::Connection& conn) {
  auto st = conn.prepare("SELECT name FROM matchmakers");
  if (!st) return std::unexpected(st.error());
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    names.insert(st->get_text(0));
  }
}

// What voiding one pending invitation ended in: done (voided or already gone), or the refusal.
AppResult<void> void_invitation(std::string_view base_url, const std::string& token,
                                const std::string& invitation_token) {
  http::Request req{"DELETE",
                    without_trailing_slashes(base_url) + "/api/v1/matchmaker-invitations/" +
                        percent_encode(invitation_token),
                    {bearer_header(token)},
                    "",
                    kCloudCallTimeout};
  auto reply = http::shared_http_client().send(req);
  if (!reply) return fail(AppError::http(fmt::format("作废云端邀请失败: {}", reply.error().message)));
  // A 404 counts as success so that a deletion which failed after this step can be run again.
  if (reply->ok() || reply->status == 404) return {};
  if (reply->status == 409) {
    return fail(AppError::unknown("邀请已被使用或正在接受中，无法作废（该红娘可能已有云端账号）"));
  }
  return fail(AppError::http(fmt::format("作废云端邀请失败 (HTTP {}): {}", reply->status, reply->body)));
}

}  // namespace

std::expected<CreateMatchmakerInvitationPayload, std::string> read_create_invitation_payload(const nlohmann::json& v) {
  return models::read_record(kCreateSpec, v);
}

void to_json(nlohmann::ordered_json& j, const InvitationPlaceholder& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
}

// Tries the bare base name, then the suffixes A to Z, then numbers from 2. With 新红娘 and 新红娘A taken
// the result is 新红娘B; with the base and all 26 letters taken it is 新红娘2. The last loop ends
// because `taken` is finite.
std::string generate_placeholder_name(const std::set<std::string, std::less<>>& taken) {
  if (!taken.contains(kBaseName)) return std::string(kBaseName);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto name = fmt::format("{}{}", kBaseName, letter);
    if (!taken.contains(name)) return name;
  }
  for (std::uint64_t n = 2;; ++n) {
    auto name = fmt::format("{}{}", kBaseName, n);
    if (!taken.contains(name)) return name;
  }
}

AppResult<InvitationPlaceholder> create_matchmaker_invitation(const SharedPool& shared,
                                                              const CreateMatchmakerInvitationPayload& payload) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto gate = require_admin("邀请红娘"); !gate) return fail(gate.error());

  InvitationPlaceholder placeholder;
  {
    auto conn = (*pool)->acquire();
    if (!conn) return fail(AppError::database(fmt::format("创建邀请占位行失败: {}", conn.error())));
    // Views into payload.name, which outlives this block; a missing name and one of blanks alone
    // both end up empty and get a generated name.
    const std::string_view given = payload.name ? text::trim(*payload.name) : std::string_view();
    if (!given.empty()) {
      placeholder.name = std::string(given);
    } else {
      auto names = read_all_names(**conn);
      if (!names) return fail(AppError::database(fmt::format("读取红娘名单失败（用于取默认名）: {}", names.error())));
      placeholder.name = generate_placeholder_name(*names);
    }
    // The inactive status is what delete_matchmaker later requires, both in its first check and in
    // its DELETE statement.
    auto inserted = (*conn)->execute("INSERT INTO matchmakers (name, role, allocated_energy, status) VALUES (?, ?, ?, ?)",
                                     placeholder.name, models::kRoleMatchmaker, kDefaultAllocatedEnergy,
                                     models::kStatusInactive);
    if (!inserted) return fail(AppError::database(fmt::format("创建邀请占位行失败: {}", inserted.error())));
    // Must be read on the connection that did the insert, before it goes back to the pool, since
    // SQLite keeps the last rowid per connection.
    placeholder.id = (*conn)->last_insert_rowid();
  }
  // The row is already stored, so a pool closed in the meantime costs the audit record but does
  // not fail the call.
  if (auto again = get_pool(shared)) {
    record_audit_event_or_log(*again, "admin.matchmaker.invitation_create", placeholder.id, std::nullopt,
                              {{"name", placeholder.name}});
  }
  return placeholder;
}

// Each check returns before the local row is touched, so a refusal or a cloud failure leaves the
// row in place. No connection is held during the cloud calls, as each database step acquires its
// own inside a lambda.
AppResult<void> delete_matchmaker(const SharedPool& shared, std::int64_t id, const std::string& auth_token) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto gate = require_admin("删除红娘"); !gate) return fail(gate.error());

  // Three outcomes are kept apart: an error for a database failure, an empty optional for a
  // missing row, and the status text otherwise.
  auto status = [&]() -> std::expected<std::optional<std::string>, std::string> {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare("SELECT status FROM matchmakers WHERE id = ?");
    if (!st) return std::unexpected(st.error());
    st->bind_all(id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // A NULL status is no placeholder: it reads as the empty text, which is refused below.
    return st->get_opt_text(0).value_or("");
  }();
  if (!status) return fail(AppError::database(fmt::format("查询红娘状态失败: {}", status.error())));
  if (!*status) return fail(AppError::unknown(std::string(kNotFound)));
  if (**status != models::kStatusInactive) {
    return fail(AppError::unknown("只能删除未激活的邀请占位行；已激活的红娘请使用「设为已离职」"));
  }

  // The login token goes only to the cloud this core is configured for, whatever address the
  // page holds.
  const std::string base_url = cloud_base_url();
  // Without a readable list nobody can tell whether the invitation was accepted, so a failed fetch
  // ends the deletion here.
  auto listed = fetch_cloud_invitations(http::shared_http_client(), base_url, auth_token);
  if (!listed) return fail(listed.error());
  std::vector<CloudInvitation> own;
  for (auto& inv : *listed) {
    // One row may have several invitations, so all that carry its id are collected.
    if (inv.local_matchmaker_id == id) own.push_back(std::move(inv));
  }
  // This pass finishes before any voiding starts. With one pending and one used invitation, a
  // single combined loop could void the pending one and then refuse the deletion.
  for (const auto& inv : own) {
    if (inv.status == "claimed" || inv.status == "used") {
      return fail(AppError::unknown("该红娘已有云端账号（邀请已被接受），无法删除"));
    }
  }
  for (const auto& inv : own) {
    if (inv.status != "pending") continue;
    // Stops at the first refusal; invitations voided before it stay voided. A 409 here covers an
    // invitation accepted after the list was read.
    if (auto voided = void_invitation(base_url, auth_token, inv.invitation_token); !voided) return voided;
  }

  if (auto unheld = require_no_dependencies(*pool, id, "无法删除"); !unheld) return unheld;
  auto deleted = [&]() -> std::expected<int, std::string> {
    auto conn = (*pool)->acquire();
    if (!conn) return std::unexpected(conn.error());
    // The state is repeated so that a placeholder activated meanwhile is kept.
    auto r = (*conn)->execute("DELETE FROM matchmakers WHERE id = ? AND status = ?", id, models::kStatusInactive);
    if (!r) return std::unexpected(r.error());
    // Read on the same connection right after the DELETE, as the count belongs to that
    // connection's last change.
    return (*conn)->changes();
  }();
  if (!deleted) return fail(AppError::database(fmt::format("删除红娘失败: {}", deleted.error())));
  // The row existed at the first check, so zero means it was removed or changed status since then.
  if (*deleted == 0) return fail(AppError::unknown(std::string(kNotFound)));

  if (auto again = get_pool(shared)) {
    record_audit_event_or_log(*again, "admin.matchmaker.delete", id, std::nullopt,
                              {{"voided_pending_invitations", own.size()}});
  }
  return {};
}

void register_matchmaker_placeholder_commands(Catalogue& catalogue) {
  catalogue.add("create_matchmaker_invitation", CommandKind::Task, [](CommandCall& call) {
    auto payload = call.args.required_with("payload", read_create_invitation_payload);
    // Measures the trimmed name, the same text create_matchmaker_invitation stores, so surrounding
    // blanks do not count towards the limit.
    if (payload.name && text_bounds::over(text::trim(*payload.name), text_bounds::kInvitationNameChars))
      return reject(text_bounds::too_long("备注名", text_bounds::kInvitationNameChars));
    return reply_with(create_matchmaker_invitation(call.shared_pool(), payload));
  });
  catalogue.add("delete_matchmaker", CommandKind::Task, [](CommandCall& call) {
    auto id = call.args.required<std::int64_t>("id");
    // Read so that the page's call stays valid; the core resolves the cloud address itself.
    (void)call.args.required<std::string>("apiBaseUrl");
    auto auth_token = call.args.required<std::string>("authToken");
    return reply_with(delete_matchmaker(call.shared_pool(), id, auth_token));
  });
}

}  // namespace corvalen
