/*
 * Gives the page guarded access to the system credential store and exposes the two pepper
 * operations as commands. Saving and reading both refuse every key except kAuthTokenEntry before
 * they open an entry, so the page cannot reach other secrets kept under the same service. A save
 * counts as done only after the value has been read back and compared. Removal of outdated entries
 * is a separate function that works directly on a store passed to it.
 */
#include "commands/security.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "domain/pepper.hpp"
#include "keys/master_key.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::commands::security";
// Entry names to remove under kCredentialService. The cleanup loop takes its work from this list,
// so a name still in use must not be added.
constexpr std::string_view kDeprecatedEntries[] = {"DASHSCOPE_API_KEY"};

using crypto::kCredentialService;

}  // namespace

// Best effort: an entry that cannot be opened is skipped, and a failed deletion is only logged at
// debug level, since a missing entry is the normal case once an earlier run has removed it.
// Repeated calls are therefore harmless.
void cleanup_deprecated_credentials(platform::CredentialStore& store) {
  for (std::string_view name : kDeprecatedEntries) {
    auto entry = store.entry(kCredentialService, name);
    if (!entry) continue;
    if (auto r = entry->delete_credential()) {
      log::debug(kTarget, "[security] Cleaned up deprecated credential: {}", name);
    } else {
      log::debug(kTarget, "[security] Deprecated credential {} not found or already deleted: {}", name, r.error().message);
    }
  }
}

namespace {

AppResult<void> save_secure_credential(const std::string& key, const std::string& secret) {
  // The key comes from the page, so it is matched against the one permitted name before the store
  // is asked for anything.
  if (key != kAuthTokenEntry) return fail(AppError::unknown(fmt::format("不允许写入的密钥键: {}", key)));
  auto& store = platform::credential_store();
  auto entry = store.entry(kCredentialService, key);
  if (!entry) return fail(AppError::unknown(fmt::format("创建密钥环条目失败: {}", entry.error().message)));
  if (auto w = entry->set_password(secret); !w) {
    return fail(AppError::unknown(fmt::format("保存凭据失败: {}", w.error().message)));
  }
  // Read back through a fresh entry: a store that accepts writes but keeps nothing shows here.
  auto again = store.entry(kCredentialService, key);
  if (!again) return fail(AppError::unknown(fmt::format("凭据写入后无法回读: {}", again.error().message)));
  auto back = again->get_password();
  if (!back) return fail(AppError::unknown(fmt::format("凭据写入后无法回读: {}", back.error().message)));
  // The comparison result is kept in a variable so that the copy read back can be wiped before
  // either outcome returns.
  bool same = crypto::constant_time_equal(crypto::as_bytes(*back), crypto::as_bytes(secret));
  crypto::wipe(*back);
  if (!same) return fail(AppError::unknown("凭据写入后回读不一致，系统密钥链可能不可用"));
  return {};
}

// The kept text, or nothing (null) when no entry was ever written: on a device where nobody has
// logged in yet, the page's start-up read of the login token is an answer ("no token"), not a
// failure. A store that cannot answer still fails.
AppResult<nlohmann::json> get_secure_credential(const std::string& key) {
  if (key != kAuthTokenEntry) return fail(AppError::unknown(fmt::format("不允许读取的密钥键: {}", key)));
  auto entry = platform::credential_store().entry(kCredentialService, key);
  if (!entry) return fail(AppError::unknown(fmt::format("创建密钥环条目失败: {}", entry.error().message)));
  auto secret = entry->get_password();
  // This test has to come before the general one below: a missing entry is also an error result,
  // and in the other order a first start would report a failure instead of null.
  if (!secret && secret.error().no_entry()) return nlohmann::json(nullptr);
  if (!secret) return fail(AppError::unknown(fmt::format("读取凭据失败: {}", secret.error().message)));
  nlohmann::json text = std::move(*secret);
  return text;
}

}  // namespace

void register_security_commands(Catalogue& catalogue) {
  catalogue.add("is_pepper_initialized", CommandKind::Task,
                [](CommandCall&) -> CommandOutcome { return nlohmann::json(pepper_keeper().is_pepper_initialized()); });
  // Unlike the query above, initialisation can fail, so its result goes through reply_with.
  catalogue.add("init_encryption_pepper", CommandKind::Task,
                [](CommandCall&) { return reply_with(pepper_keeper().init_encryption_pepper()); });
  catalogue.add("save_secure_credential", CommandKind::Task, [](CommandCall& call) {
    auto key = call.args.required<std::string>("key");
    auto secret = call.args.required<std::string>("secret");
    // The result is held until the secret has been wiped, so the wipe happens after a failed save
    // as well as a successful one. Wiping earlier would store and compare the erased text.
    auto r = save_secure_credential(key, secret);
    crypto::wipe(secret);
    return reply_with(r);
  });
  catalogue.add("get_secure_credential", CommandKind::Task, [](CommandCall& call) {
    auto key = call.args.required<std::string>("key");
    return reply_with(get_secure_credential(key));
  });
}

}  // namespace corvalen
