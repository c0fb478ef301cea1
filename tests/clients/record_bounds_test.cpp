// The bounds of the texts a client's records take: timeline entries, service records, status-change
// logs and the status itself. A text past its bound is refused with the field's name and limit and
// nothing is written; one at its bound is stored; rows written before the bounds read back whole.
#include <functional>

#include "clients_fixture.hpp"
#include "support/wide_text.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::wide_text;

// Checks the length limits on client record texts from both sides: commands refuse a text one
// character too long and store one exactly at the limit, while rows put in by direct SQL read back
// uncut. The first test drives the write commands from a table of cases, counting the rows of the
// table each command writes before and after a call. The second skips those commands, inserts
// oversized rows itself and fetches them through the three read commands. Both need a login and a
// member row first, since the records refer to that member's id.
class RecordBounds : public test::Agency {};

TEST_F(RecordBounds, ATextPastItsBoundIsRefusedWithItsNameAndNothingIsWritten) {
  login_admin();
  exec("INSERT INTO members (matchmaker_id, name, status) VALUES (?, '王女士', '待审核')", admin().matcher_db_id);
  const auto id = integer("SELECT max(id) FROM members").value();

  // Builds an argument maker for one field: the base and key are copied into the returned closure,
  // because it is kept in the case table and runs long after the call's own parameters are gone.
  auto with = [](json base, const std::string& key) {
    return [base, key](const std::string& text) {
      json args = base;
      args[key] = text;
      return args;
    };
  };
  // These bases are complete requests with short values, so the one field a case replaces or adds
  // is the only possible cause of a refusal.
  const json note = {{"entityType", "member"}, {"entityId", id}, {"actionType", "添加记录"}, {"content", "见面顺利"}};
  const json record = {{"clientId", id}, {"recordType", "购买服务"}, {"packageName", "钻石套餐"}, {"recordDate", "2025-05-01"}};
  const json log = {{"clientId", id}, {"beforeStatus", "待审核"}, {"afterStatus", "服务中"}, {"operatorName", "王芳"}};
  struct Case {
    std::string command;
    std::function<json(const std::string&)> args;
    std::size_t bound;
    std::string message;
    std::string written;  // counts what the command writes
  };
  const std::string timeline = "SELECT COUNT(*) FROM activity_logs";
  const std::string records = "SELECT COUNT(*) FROM service_records";
  const std::string logs = "SELECT COUNT(*) FROM status_change_logs";
  const std::vector<Case> cases = {
      {"add_activity_log", with(note, "content"), 5000, "文字内容过长（最多 5000 个字符）", timeline},
      {"add_activity_log", with(note, "metadata"), 100000, "附加信息过长（最多 100000 个字符）", timeline},
      {"add_activity_log", with(note, "actionType"), 100, "操作类型过长（最多 100 个字符）", timeline},
      {"add_activity_log", with(note, "entityType"), 100, "实体类型过长（最多 100 个字符）", timeline},
      {"add_activity_log", with(note, "parsedAt"), 100, "解析时间过长（最多 100 个字符）", timeline},
      {"add_service_record", with(record, "notes"), 2000, "备注过长（最多 2000 个字符）", records},
      {"add_service_record", with(record, "packageName"), 100, "服务套餐过长（最多 100 个字符）", records},
      {"add_service_record", with(record, "recordType"), 100, "类型过长（最多 100 个字符）", records},
      {"add_service_record", with(record, "recordDate"), 100, "日期过长（最多 100 个字符）", records},
      {"add_service_record", with(record, "expiryDate"), 100, "到期日过长（最多 100 个字符）", records},
      {"add_status_change_log", with(log, "notes"), 2000, "备注过长（最多 2000 个字符）", logs},
      {"add_status_change_log", with(log, "beforeStatus"), 100, "变更前过长（最多 100 个字符）", logs},
      {"add_status_change_log", with(log, "afterStatus"), 100, "变更后过长（最多 100 个字符）", logs},
      {"add_status_change_log", with(log, "operatorName"), 100, "操作人过长（最多 100 个字符）", logs},
      {"update_member_status", with({{"id", id}}, "status"), 100, "状态过长（最多 100 个字符）", logs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Counted afresh for each case, because the accepted half of earlier cases has already added
    // rows to the same table.
    const auto before = integer(c.written);
    // For a limit of 100 this sends 101 characters; the count must then be unchanged, so the
    // refusal comes before any row is written.
    auto refused = call(c.command, c.args(wide_text(c.bound + 1)));
    EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + c.message}})) << refused.wire;
    EXPECT_EQ(integer(c.written), before);

    // The same field at exactly 100 is accepted, which shows the limit is inclusive.
    auto stored = call(c.command, c.args(wide_text(c.bound)));
    EXPECT_TRUE(stored.ok) << stored.wire;
    EXPECT_GT(integer(c.written), before);
  }
  // The status case runs last, so the member holds its accepted 100-character text and not the
  // refused one of 101.
  EXPECT_EQ(text("SELECT status FROM members WHERE id = ?", id), wide_text(100));
}

// Rows written before the bounds (or by an older peer) are read back as they are.
TEST_F(RecordBounds, RowsStoredPastTheBoundsReadBackWhole) {
  login_admin();
  exec("INSERT INTO members (matchmaker_id, name) VALUES (?, '王女士')", admin().matcher_db_id);
  const auto id = integer("SELECT max(id) FROM members").value();
  // 20000 is past the 5000 for content and the 2000 for notes, though still under the 100000 for
  // metadata.
  const std::string long_text = wide_text(20000);
  // Direct SQL goes round the commands and their length checks, the only way to get such rows
  // here.
  exec("INSERT INTO activity_logs (entity_type, entity_id, action_type, content, metadata) "
       "VALUES ('member', ?, '添加记录', ?, ?)",
       id, long_text, json{{"note", long_text}}.dump());
  exec("INSERT INTO service_records (client_id, record_type, package_name, record_date, notes, record_uid) "
       "VALUES (?, '购买服务', '钻石套餐', '2025-05-01', ?, 'r-1')",
       id, long_text);
  exec("INSERT INTO status_change_logs (client_id, before_status, after_status, operator_name, notes) "
       "VALUES (?, '待审核', '服务中', '王芳', ?)",
       id, long_text);

  auto entries = call("get_entity_timeline", {{"entityType", "member"}, {"entityId", id}});
  ASSERT_TRUE(entries.ok) << entries.wire;
  ASSERT_EQ(entries.value.size(), 1u);
  EXPECT_EQ(entries.value[0]["content"], long_text);
  // Metadata comes back as a string holding JSON, so it is parsed before its note is compared.
  EXPECT_EQ(json::parse(entries.value[0]["metadata"].get<std::string>())["note"], long_text);
  auto service = call("get_client_service_records", {{"clientId", id}});
  ASSERT_TRUE(service.ok) << service.wire;
  // The notes column is returned under the key "note", here and in the status logs below.
  EXPECT_EQ(service.value.at(0)["note"], long_text);
  auto status = call("get_client_status_logs", {{"clientId", id}});
  ASSERT_TRUE(status.ok) << status.wire;
  EXPECT_EQ(status.value.at(0)["note"], long_text);
}

}  // namespace
}  // namespace corvalen
