// The account's settings: the key-value table `settings` of the open account database, the
// record `AppSettings` the page reads and edits, and the four settings commands. Nothing is cached:
// every read goes to the table. Called by the IPC commands below; stateless, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

struct AppSettings {
  std::optional<std::string> proxy_base_url;
  std::string theme;  // empty: the default look
  std::string shortcut_back = "Alt+ArrowLeft";
  std::string shortcut_forward = "Alt+ArrowRight";
  bool minimize_to_tray = true;
  bool close_dialog_dismissed = false;
  bool enable_escrow = false;
  bool allow_telemetry = false;
  bool telemetry_onboarding_completed = false;
  bool allow_usage_stats = false;
  bool cloud_salt_migrated = false;
  std::string poster_brand_name;
  std::string poster_qr_url;
};

// The page's form: the camelCase members in the order of the field table, every one present.
void to_json(nlohmann::ordered_json& j, const AppSettings& s);

// Inserts or replaces one row (the connection may be inside a transaction); DATABASE_ERROR on failure.
AppResult<void> upsert_setting(db::Connection& conn, std::string_view key, std::string_view value);
// upsert_setting with "true" or "false".
AppResult<void> set_bool_setting(db::Connection& conn, std::string_view key, bool value);
// Whether a save_settings payload needs an administrator: anything but an object whose keys are all
// personal preferences (an empty object needs none).
bool touches_admin_settings(const nlohmann::json& payload);

// The defaults overlaid with the stored rows of the known keys; DATABASE_ERROR when reading fails.
AppResult<AppSettings> read_settings(db::Connection& conn);
// The longest text setting (a theme, a shortcut, the poster's brand line, an address), in
// characters: far above any real one, so that no call stores a text every get_settings sends back.
inline constexpr std::size_t kMaxSettingChars = 2000;

// Writes the recognised, well-typed members of `payload` in one transaction (all or nothing). The
// caller has done the role check. A text over kMaxSettingChars refuses the whole payload with
// UNKNOWN_ERROR "设置项 {key} 过长（最多 2000 个字符）", before anything is written.
AppResult<void> write_settings(db::Connection& conn, const nlohmann::json& payload);

void register_settings_commands(Catalogue& catalogue);

}  // namespace corvalen
