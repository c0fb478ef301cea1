/*
 * Drives the settings commands through invoke, as the front end would, and checks both what they
 * answer and what they leave in the settings table. A TestApp holds the application, AccountDb
 * gives it a database, and session.login decides the role under which the next command runs. Tests
 * therefore log in before a save that needs a role, and log in again to switch from staff to
 * administrator. Results are read back either as JSON through get_settings or as raw rows over a
 * separate connection, so a refused save can be shown to have written nothing.
 */
#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "support/account_db.hpp"
#include "support/cloud_session.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

// Held as text, not as a JSON value, because it is compared with the raw answer: the order of the
// keys counts as much as the values. proxyBaseUrl is null here, which a stored empty text must not
// turn into.
constexpr const char* kDefaults =
    R"({"proxyBaseUrl":null,"theme":"","shortcutBack":"Alt+ArrowLeft","shortcutForward":"Alt+ArrowRight",)"
    R"("minimizeToTray":true,"closeDialogDismissed":false,"enableEscrow":false,"allowTelemetry":false,)"
    R"("telemetryOnboardingCompleted":false,"allowUsageStats":false,"cloudSaltMigrated":false,)"
    R"("posterBrandName":"","posterQrUrl":""})";

// The whole object is compared, so a change in the wording of the refusal breaks the tests for
// staff as well.
const json kStaffRefused = {{"error", "UNKNOWN_ERROR"},
                            {"message", "错误: 权限不足：操作 '修改系统设置' 需要管理员权限，当前角色为 Staff"}};

// The account is constructed from the app, so app has to stay declared before it: members are
// built in declaration order and destroyed in reverse.
class SettingsTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};
  test::CloudSession session;

  // Reads the table directly, past get_settings, which would fill in defaults and hide whether a
  // row exists. The map sorts by key, so expectations do not depend on the order of writing.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto c = account.connect();
    // The sync key is left out so that expectations list just the rows of the settings under test,
    // and an untouched table compares as empty.
    auto st = c.prepare("SELECT key, value FROM settings WHERE key != 'work_order_sync_enabled'");
    while (*st->step()) out[st->get_text(0)] = st->get_text(1);
    return out;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the caller goes on with the error object.
  json settings() {
    auto r = invoke(app, "get_settings");
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
};

TEST_F(SettingsTest, ANewDatabaseGivesTheDefaultsInOrder) {
  auto r = invoke(app, "get_settings");
  ASSERT_TRUE(r.ok) << r.value;
  // Compares the wire text, since a parsed nlohmann::json object sorts its keys and would lose the
  // order.
  EXPECT_EQ(r.wire, kDefaults);
}

TEST_F(SettingsTest, ThemeIsPersonalAndThePosterTextsBelongToTheAdministrator) {
  session.login(app, session.tenant.staff[0]);
  ASSERT_TRUE(invoke(app, "save_settings", {{"settings", {{"theme", "theme-male-active"}}}}).ok);
  auto poster = invoke(app, "save_settings", {{"settings", {{"posterBrandName", "缘来"}}}});
  EXPECT_FALSE(poster.ok);
  EXPECT_EQ(poster.value, kStaffRefused);

  // The second login changes the role but not the database: the theme saved by the staff member is
  // still there below, and the administrator's save, which does not name it, leaves it alone.
  session.login(app, session.tenant.admin);
  ASSERT_TRUE(invoke(app, "save_settings",
                     {{"settings", {{"posterBrandName", "缘来婚介"}, {"posterQrUrl", "https://example.com/qr"}}}})
                  .ok);
  auto s = settings();
  EXPECT_EQ(s["theme"], "theme-male-active");
  EXPECT_EQ(s["posterBrandName"], "缘来婚介");
  EXPECT_EQ(s["posterQrUrl"], "https://example.com/qr");
}

// The minimizeToTray default is true, so the false expected for "1", "TRUE" and the empty text
// shows that a stored row replaces the default even when its text is not a known boolean.
TEST_F(SettingsTest, StoredTextsAreReadAsTheyAreAndBooleansOnlyForExactTrue) {
  struct Case {
    const char* stored;
    bool expected;
  } cases[] = {{"false", false}, {"1", false}, {"TRUE", false}, {"true", true}, {"", false}};
  for (const auto& c : cases) {
    auto conn = account.connect();
    // Rows are written by SQL because save_settings would not store such texts. OR REPLACE lets
    // each round overwrite the row of the round before.
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('minimize_to_tray', ?)", c.stored));
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('cloud_salt_migrated', ?)", c.stored));
    auto s = settings();
    EXPECT_EQ(s["minimizeToTray"], c.expected) << c.stored;
    EXPECT_EQ(s["cloudSaltMigrated"], c.expected) << c.stored;
  }
  auto conn = account.connect();
  ASSERT_TRUE(conn.exec("INSERT INTO settings (key, value) VALUES ('proxy_base_url', ''), ('shortcut_back', ' Ctrl+B ')"));
  auto s = settings();
  // A stored empty text comes back as empty text, not as the null that stands for a missing row.
  EXPECT_EQ(s["proxyBaseUrl"], "");
  EXPECT_EQ(s["shortcutBack"], " Ctrl+B ");
}

TEST_F(SettingsTest, StaffMayChangeOnlyPersonalPreferences) {
  session.login(app, session.tenant.staff[0]);
  auto own = invoke(app, "save_settings", {{"settings", {{"shortcutBack", "Alt+B"}, {"allowUsageStats", true}}}});
  ASSERT_TRUE(own.ok) << own.value;
  EXPECT_EQ(own.value, nullptr);
  // Keys change from camelCase to snake_case on the way to the table, and the boolean true is
  // stored as the text "true".
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"allow_usage_stats", "true"}, {"shortcut_back", "Alt+B"}}));

  // Each object pairs a key that staff may change with one they may not, so a partial save would
  // show up as a shortcut_forward row. The snake_case spelling, the read-only flag and a wrong
  // capital count as not personal, and so do payloads that are not objects. An administrator's
  // save skips such input instead of refusing it.
  const json needs_admin[] = {
      {{"shortcutForward", "Alt+F"}, {"proxyBaseUrl", "https://x"}},
      {{"shortcutForward", "Alt+F"}, {"proxy_base_url", "https://x"}},
      {{"shortcutForward", "Alt+F"}, {"cloudSaltMigrated", true}},
      {{"shortcutForward", "Alt+F"}, {"ShortcutBack", "x"}},
      json::array({"shortcutForward"}),
      "text",
  };
  for (const auto& payload : needs_admin) {
    auto r = invoke(app, "save_settings", {{"settings", payload}});
    EXPECT_FALSE(r.ok) << payload;
    EXPECT_EQ(r.value, kStaffRefused) << payload;
  }
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"allow_usage_stats", "true"}, {"shortcut_back", "Alt+B"}}));
}

// A text setting past its bound refuses the whole save before anything is written; at the bound
// it is stored. The bound counts characters, not bytes.
TEST_F(SettingsTest, ATextSettingPastItsBoundIsRefusedAndNothingOfTheSaveWritten) {
  session.login(app, session.tenant.admin);
  constexpr std::size_t kBound = 2000;
  // The character takes three bytes in UTF-8, so 2000 of them are 6000 bytes: the save at the
  // bound would fail if bytes were counted.
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "缘";
    return s;
  };
  // The first name is the JSON key, which the error message quotes; the second is the key of the
  // row that must stay absent.
  const std::pair<const char*, const char*> keys[] = {{"theme", "theme"}, {"posterBrandName", "poster_brand_name"},
                                                      {"proxyBaseUrl", "proxy_base_url"}};
  for (const auto& [key, row] : keys) {
    auto refused = invoke(app, "save_settings", {{"settings", {{"shortcutBack", "Alt+Q"}, {key, chars(kBound + 1)}}}});
    EXPECT_FALSE(refused.ok) << key;
    EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"},
                                   {"message", fmt::format("错误: 设置项 {} 过长（最多 2000 个字符）", key)}}))
        << key;
    EXPECT_FALSE(rows().contains("shortcut_back")) << key;
    EXPECT_FALSE(rows().contains(row)) << key;
  }
  ASSERT_TRUE(invoke(app, "save_settings", {{"settings", {{"theme", chars(kBound)}}}}).ok);
  EXPECT_EQ(settings()["theme"], chars(kBound));
}

TEST_F(SettingsTest, AnAdministratorsSaveSkipsWhatItDoesNotRecognise) {
  session.login(app, session.tenant.admin);
  // Gives the cases a row to damage: null or the snake_case spelling would change it if either
  // were taken as a value.
  ASSERT_TRUE(invoke(app, "save_settings", {{"settings", {{"proxyBaseUrl", "https://proxy"}}}}).ok);
  struct Case {
    json payload;
    const char* why;
  } cases[] = {
      {{{"proxyBaseUrl", nullptr}}, "null leaves the stored value"},
      {{{"enableEscrow", "true"}}, "a boolean given as text"},
      {{{"minimizeToTray", 0}}, "a boolean given as a number"},
      {{{"proxy_base_url", "https://other"}}, "the snake_case spelling"},
      {{{"cloudSaltMigrated", true}}, "the read-only flag"},
      {json::array({1, 2}), "not an object"},
      {json::object(), "an empty object"},
  };
  // No payload may write, so every round starts from the same single row and a stray write is
  // reported with its own reason.
  for (const auto& c : cases) {
    auto r = invoke(app, "save_settings", {{"settings", c.payload}});
    ASSERT_TRUE(r.ok) << c.why << r.value;
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"proxy_base_url", "https://proxy"}})) << c.why;
  }
  // Empty text, unlike null, is a value: it replaces the stored address.
  ASSERT_TRUE(invoke(app, "save_settings", {{"settings", {{"proxyBaseUrl", ""}, {"closeDialogDismissed", true}}}}).ok);
  auto s = settings();
  EXPECT_EQ(s["proxyBaseUrl"], "");
  EXPECT_EQ(s["closeDialogDismissed"], true);
}

TEST_F(SettingsTest, AFailedWriteKeepsNothingOfTheSave) {
  session.login(app, session.tenant.admin);
  {
    // The trigger refuses one of the three keys saved below, so the other two would remain if the
    // writes did not share a transaction. It belongs to the schema and outlives this connection,
    // which the block ends before the command runs.
    auto c = account.connect();
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse_telemetry BEFORE INSERT ON settings WHEN NEW.key = 'allow_telemetry' "
                       "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"));
  }
  auto r = invoke(app, "save_settings",
                  {{"settings", {{"shortcutBack", "Alt+B"}, {"minimizeToTray", false}, {"allowTelemetry", true}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, (json{{"error", "DATABASE_ERROR"}, {"message", "数据库错误: settings are read-only"}}));
  EXPECT_TRUE(rows().empty());
  // The onboarding save also writes allow_telemetry, so it meets the same trigger and must leave
  // no completed flag behind.
  auto onboarding = invoke(app, "save_telemetry_onboarding", {{"allowTelemetry", false}, {"allowUsageStats", false}});
  EXPECT_FALSE(onboarding.ok);
  EXPECT_TRUE(rows().empty());
}

// The fixture has opened the database but nobody has logged in, so the refusal comes from the
// missing role and not from a missing database.
TEST_F(SettingsTest, TelemetryChoicesNeedAConfirmedRoleOfAnyKind) {
  const json unconfirmed = {{"error", "FORBIDDEN"}, {"message", "权限拒绝: 角色未经过云端校验，请重新登录"}};
  EXPECT_EQ(invoke(app, "save_telemetry_preference", {{"value", true}}).value, unconfirmed);
  EXPECT_EQ(invoke(app, "save_telemetry_onboarding", {{"allowTelemetry", true}, {"allowUsageStats", true}}).value,
            unconfirmed);
  // An empty save needs no role at all.
  EXPECT_TRUE(invoke(app, "save_settings", {{"settings", json::object()}}).ok);
  EXPECT_TRUE(rows().empty());

  session.login(app, session.tenant.staff[0]);
  // Declining both choices still completes the onboarding: the third row is written although the
  // caller does not send it.
  ASSERT_TRUE(invoke(app, "save_telemetry_onboarding", {{"allowTelemetry", false}, {"allowUsageStats", false}}).ok);
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"allow_telemetry", "false"},
                                                        {"allow_usage_stats", "false"},
                                                        {"telemetry_onboarding_completed", "true"}}));
  ASSERT_TRUE(invoke(app, "save_telemetry_preference", {{"value", true}}).ok);
  auto s = settings();
  EXPECT_EQ(s["allowTelemetry"], true);
  EXPECT_EQ(s["telemetryOnboardingCompleted"], true);
  // The value has to be a JSON boolean; a text is refused, not converted.
  EXPECT_FALSE(invoke(app, "save_telemetry_preference", {{"value", "yes"}}).ok);
}

// Stands outside the fixture because AccountDb would provide the database whose absence is tested
// here.
TEST(SettingsCommands, BeforeLoginReadingWrapsThePoolErrorAndSavingPassesItOn) {
  test::TestApp app;
  auto r = invoke(app, "get_settings");
  // The prefix and text appear twice because reading puts the pool's error inside a configuration
  // error of its own.
  EXPECT_EQ(r.value, (json{{"error", "CONFIG_ERROR"},
                           {"message", "配置错误: 数据库未初始化，请先登录: 配置错误: 数据库未初始化，请先登录"}}));
  const json no_db = {{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}};
  // No role is confirmed here either, yet the answer is the plain database error and not the
  // refusal for a missing role.
  EXPECT_EQ(invoke(app, "save_settings", {{"settings", {{"shortcutBack", "x"}}}}).value, no_db);
}

}  // namespace
}  // namespace corvalen
