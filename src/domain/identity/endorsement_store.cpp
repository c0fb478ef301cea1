/*
 * Reads, writes and deletes one text in the credential store, each call addressing the entry
 * afresh through endorsement_entry. A failure can come from addressing the entry or from the
 * operation on it; loading turns both into none, while saving and deleting log them and return
 * normally.
 */
#include "domain/identity/endorsement_store.hpp"

#include "domain/identity.hpp"
#include "error.hpp"
#include "platform/credential_store.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::domain::identity::endorsement_store";

platform::CredentialResult<platform::CredentialEntry> endorsement_entry() {
  return platform::credential_store().entry(kSystemCredentialService, kRoleEndorsementEntry);
}

// Wraps the store's message as an AppError so that the log shows it in the application's own error
// form.
std::string unaddressable(const platform::CredentialError& e) {
  return AppError::unknown("创建密钥环条目失败: " + e.message).to_string();
}

}  // namespace

std::optional<std::string> load_role_endorsement() {
  auto entry = endorsement_entry();
  if (!entry) return std::nullopt;
  auto text = entry->get_password();
  if (!text) return std::nullopt;
  return *text;
}

void store_role_endorsement(std::string_view json_text) {
  auto entry = endorsement_entry();
  if (!entry) {
    log::warn(kLog, "[RBAC] 角色背书保存失败（密钥环不可用）: {}", unaddressable(entry.error()));
    return;
  }
  if (auto r = entry->set_password(json_text); !r)
    log::warn(kLog, "[RBAC] 角色背书保存失败（断网重启后将无法恢复角色）: {}", r.error().message);
}

void delete_role_endorsement() {
  auto entry = endorsement_entry();
  if (!entry) {
    log::warn(kLog, "[RBAC] 角色背书删除失败: {}", unaddressable(entry.error()));
    return;
  }
  if (auto r = entry->delete_credential(); !r) log::debug(kLog, "[RBAC] 角色背书删除跳过: {}", r.error().message);
}

}  // namespace corvalen
