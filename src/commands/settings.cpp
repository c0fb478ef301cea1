/*
 * Maps the rows of a key-value table to the AppSettings record and back through one field table,
 * which also says who may write each member. Reading overlays the recognised rows on the record's
 * defaults; saving checks text lengths first, then writes the recognised members in one
 * transaction. The save command asks for an administrator only when the payload holds something
 * other than personal keys, while the two telemetry commands need just a verified role.
 */
#include "commands/settings.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "commands/account_db.hpp"
#include "commands/catalogue.hpp"
#include "domain/identity.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

// One member of AppSettings: its page key, its row key, where it lives in the record, and who may
// change it (the read-only migration flag is never written here).
struct Field {
  std::string_view ipc_key;
  std::string_view db_key;
  // The alternative held here picks the conversion: both text kinds take a JSON string and the
  // bool kind a JSON boolean, stored as "true" or "false".
  std::variant<std::optional<std::string> AppSettings::*, std::string AppSettings::*, bool AppSettings::*> member;
  // AnyRole is what is_personal_key looks for, so Admin and Nobody keys both lead to the
  // administrator check; Nobody is then skipped by write_settings even for an administrator.
  enum class Writer { Admin, AnyRole, Nobody } writer;
};

// The order here is the order of the page's JSON and of the writes. Keep the count in step with
// the rows: too many do not compile, but too few leave a blank entry whose null member pointer
// to_json would follow.
constexpr std::array<Field, 13> kFields{{
    {"proxyBaseUrl", "proxy_base_url", &AppSettings::proxy_base_url, Field::Writer::Admin},
    {"theme", "theme", &AppSettings::theme, Field::Writer::AnyRole},
    {"shortcutBack", "shortcut_back", &AppSettings::shortcut_back, Field::Writer::AnyRole},
    {"shortcutForward", "shortcut_forward", &AppSettings::shortcut_forward, Field::Writer::AnyRole},
    {"minimizeToTray", "minimize_to_tray", &AppSettings::minimize_to_tray, Field::Writer::AnyRole},
    {"closeDialogDismissed", "close_dialog_dismissed", &AppSettings::close_dialog_dismissed, Field::Writer::AnyRole},
    {"enableEscrow", "enable_escrow", &AppSettings::enable_escrow, Field::Writer::AnyRole},
    {"allowTelemetry", "allow_telemetry", &AppSettings::allow_telemetry, Field::Writer::AnyRole},
    {"telemetryOnboardingCompleted", "telemetry_onboarding_completed", &AppSettings::telemetry_onboarding_completed,
     Field::Writer::AnyRole},
    {"allowUsageStats", "allow_usage_stats", &AppSettings::allow_usage_stats, Field::Writer::AnyRole},
    {"cloudSaltMigrated", "cloud_salt_migrated", &AppSettings::cloud_salt_migrated, Field::Writer::Nobody},
    // The agency's client poster: one brand line and QR address for every account of the database.
    {"posterBrandName", "poster_brand_name", &AppSettings::poster_brand_name, Field::Writer::Admin},
    {"posterQrUrl", "poster_qr_url", &AppSettings::poster_qr_url, Field::Writer::Admin},
}};

// Joins several lambdas into one callable for std::visit, which picks by member pointer type; a
// new alternative in Field::member without its own lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Matches the page key exactly, not the row key: "shortcutBack" is personal, "shortcut_back" is
// not.
bool is_personal_key(std::string_view key) {
  return std::any_of(kFields.begin(), kFields.end(),
                     [&](const Field& f) { return f.writer == Field::Writer::AnyRole && f.ipc_key == key; });
}

// Runs `body` inside one transaction on `conn`: committed when it succeeds, rolled back otherwise.
template <typename F>
AppResult<void> in_transaction(db::Connection& conn, F&& body) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(AppError::database(tx.error()));
  if (auto r = body(); !r) return r;  // the transaction rolls back as it ends
  if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& o, const AppSettings& s) {
  for (const auto& f : kFields) {
    std::visit(Overloaded{
                   [&](std::optional<std::string> AppSettings::*m) {
                     // An unset optional is sent as null, so the page still finds the key.
                     o[f.ipc_key] = s.*m ? nlohmann::ordered_json(*(s.*m)) : nlohmann::ordered_json(nullptr);
                   },
                   [&](std::string AppSettings::*m) { o[f.ipc_key] = s.*m; },
                   [&](bool AppSettings::*m) { o[f.ipc_key] = s.*m; },
               },
               f.member);
  }
}

AppResult<void> upsert_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  // ON CONFLICT(key) relies on a unique constraint on the key column; `excluded` is the row that
  // could not be inserted, so its value replaces the old one.
  auto r = conn.execute(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value);
  if (!r) return fail(AppError::database(r.error()));
  return {};
}

AppResult<void> set_bool_setting(db::Connection& conn, std::string_view key, bool value) {
  // read_settings compares with exactly "true", so the two spellings must stay in step.
  return upsert_setting(conn, key, value ? "true" : "false");
}

bool touches_admin_settings(const nlohmann::json& payload) {
  // A payload that is no object asks for the stricter check, although write_settings then stores
  // nothing from it.
  if (!payload.is_object()) return true;
  for (const auto& [key, value] : payload.items()) {
    // Unknown keys count as administrative too. {"theme": "dark"} needs no administrator; adding
    // "posterQrUrl" to it does.
    if (!is_personal_key(key)) return true;
  }
  return false;
}

AppResult<AppSettings> read_settings(db::Connection& conn) {
  auto st = conn.prepare("SELECT key, value FROM settings");
  if (!st) return fail(AppError::database(st.error()));
  // A key without a row keeps the default set in the struct, for example minimize_to_tray = true.
  AppSettings s;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) break;
    auto key = st->get_text(0);
    auto value = st->get_text(1);
    auto f = std::find_if(kFields.begin(), kFields.end(), [&](const Field& f) { return f.db_key == key; });
    // The table also holds keys that are no part of AppSettings, such as the tenant switch's row;
    // they are passed over.
    if (f == kFields.end()) continue;
    // For a bool any stored text but "true" reads as false, even where the default is true.
    std::visit(Overloaded{
                   [&](std::optional<std::string> AppSettings::*m) { s.*m = value; },
                   [&](std::string AppSettings::*m) { s.*m = value; },
                   [&](bool AppSettings::*m) { s.*m = value == "true"; },
               },
               f->member);
  }
  return s;
}

AppResult<void> write_settings(db::Connection& conn, const nlohmann::json& payload) {
  if (payload.is_object()) {
    // All lengths are checked before the transaction opens, so a text too long in the last field
    // cannot follow writes of the earlier ones.
    for (const auto& f : kFields) {
      auto it = payload.find(f.ipc_key);
      if (it == payload.end() || !it->is_string() || f.writer == Field::Writer::Nobody) continue;
      // The limit itself is allowed: 2000 characters pass, 2001 refuse the payload.
      if (text::char_count(it->get_ref<const std::string&>()) > kMaxSettingChars)
        return fail(AppError::unknown(fmt::format("设置项 {} 过长（最多 {} 个字符）", f.ipc_key, kMaxSettingChars)));
    }
  }
  return in_transaction(conn, [&]() -> AppResult<void> {
    // A non-object commits an empty transaction and succeeds.
    if (!payload.is_object()) return {};
    for (const auto& f : kFields) {
      if (f.writer == Field::Writer::Nobody) continue;
      auto it = payload.find(f.ipc_key);
      // An absent member leaves its row as it is, so the page may send only what changed.
      if (it == payload.end()) continue;
      AppResult<void> written;
      if (std::holds_alternative<bool AppSettings::*>(f.member)) {
        if (!it->is_boolean()) continue;
        written = set_bool_setting(conn, f.db_key, it->get<bool>());
      } else {
        // A value of the wrong type is skipped without an error. That includes null, so a stored
        // proxyBaseUrl can be emptied with "" but not unset.
        if (!it->is_string()) continue;
        written = upsert_setting(conn, f.db_key, it->get_ref<const std::string&>());
      }
      // Handing the error back makes in_transaction roll back the rows already written by this
      // loop.
      if (!written) return written;
    }
    return {};
  });
}

void register_settings_commands(Catalogue& catalogue) {
  catalogue.add("get_settings", CommandKind::Task, [](CommandCall& call) {
    auto pool = get_pool(call.shared_pool());
    if (!pool) {
      return reject(AppError::config(fmt::format("数据库未初始化，请先登录: {}", pool.error().to_string())));
    }
    return reply_with(with_pool_connection(*pool, [](db::Connection& c) { return read_settings(c); }));
  });
  catalogue.add("save_settings", CommandKind::Task, [](CommandCall& call) {
    auto payload = call.args.required<nlohmann::json>("settings");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    // The check belongs here because write_settings looks at no role; it must stay ahead of the
    // write.
    if (touches_admin_settings(payload)) {
      if (auto gate = require_admin("修改系统设置"); !gate) return reply_with(gate);
    }
    return reply_with(with_pool_connection(*pool, [&](db::Connection& c) { return write_settings(c, payload); }));
  });
  catalogue.add("save_telemetry_preference", CommandKind::Task, [](CommandCall& call) {
    auto value = call.args.required<bool>("value");
    // Any verified role will do, as this preference is a personal key; without one nothing is
    // written.
    if (auto role = current_verified_role(); !role) return reject(role.error());
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) {
      return in_transaction(c, [&] { return set_bool_setting(c, "allow_telemetry", value); });
    }));
  });
  catalogue.add("save_telemetry_onboarding", CommandKind::Task, [](CommandCall& call) {
    auto allow_telemetry = call.args.required<bool>("allowTelemetry");
    auto allow_usage_stats = call.args.required<bool>("allowUsageStats");
    if (auto role = current_verified_role(); !role) return reject(role.error());
    return reply_with(with_account_db(call.shared_pool(), [&](db::Connection& c) {
      // The two choices and the completed flag go in together, so a failure cannot leave
      // onboarding marked as done without the answers given.
      return in_transaction(c, [&]() -> AppResult<void> {
        if (auto r = set_bool_setting(c, "allow_telemetry", allow_telemetry); !r) return r;
        if (auto r = set_bool_setting(c, "allow_usage_stats", allow_usage_stats); !r) return r;
        return set_bool_setting(c, "telemetry_onboarding_completed", true);
      });
    }));
  });
}

}  // namespace corvalen
