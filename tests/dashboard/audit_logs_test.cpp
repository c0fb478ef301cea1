// The audit trail queries through the dispatcher: each filter condition, the limit rules, the
// filter's two JSON forms and its strict numbers, the export text, and the administrator gate.
#include <gtest/gtest.h>

#include "dashboard/dashboard_fixture.hpp"

namespace corvalen::test {
namespace {

using json = nlohmann::json;

// Every test starts from the same 1104 rows, four named ones and 1100 fillers, read through the
// administrator's login. The named rows differ in type, user, account, target and time so that one
// condition can single some of them out.
class AuditLogs : public Dashboard {
 protected:
  void SetUp() override {
    Dashboard::SetUp();
    login_admin();
    // Only the rows below: login writes audit rows of its own at the current time.
    exec("DELETE FROM audit_log");
    row("a1", "admin.matchmaker.status_change", "u-1", 7, "11", R"({"status":"已离职"})", "2026-01-15T10:00:00.000Z");
    row("a2", "admin.matchmaker.status_change", "u-2", 8, "12", R"({"status":"在职"})", "2026-01-20T10:00:00.000Z");
    row("a3", "member.status_change", "u-1", 7, "13", "{}", "2026-02-01T00:00:00.000Z");
    row("a4", "admin.matchmaker.status_change", std::nullopt, 7, std::nullopt, R"({"status":"在职"})",
        "2025-12-31T23:59:59.999Z");
    // 1100 rows exceed the cap of 1000, so the cap can be seen at work. Minute and second come
    // from i, giving each row its own time and a definite order: i = 1099 falls at 00:18:19 and is
    // the newest filler. All are older than the named rows.
    for (int i = 0; i < 1100; ++i) {
      row(fmt::format("f{:04}", i), "ai.invoked", "u-3", 9, std::nullopt, "{}",
          fmt::format("2025-06-01T00:{:02}:{:02}.000Z", i / 60, i % 60));
    }
  }
  // An empty optional is stored as NULL, which lets a test leave out a column, the payload
  // included.
  void row(const std::string& id, const std::string& type, std::optional<std::string> user,
           std::optional<std::int64_t> matcher, std::optional<std::string> target, std::optional<std::string> payload,
           const std::string& at) {
    exec("INSERT INTO audit_log (id, event_type, user_id, matcher_db_id, target_id, payload, created_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?)",
         id, type, user, matcher, target, payload, at);
  }
  // The ids a query returns, in order; the reply's wire text when it fails.
  std::vector<std::string> ids(const json& filter) {
    // A failed call comes back as a single entry holding the reply, so a comparison of ids shows
    // the error itself.
    auto r = call("query_audit_logs", {{"filter", filter}});
    if (!r.ok) return {"failed: " + r.wire};
    std::vector<std::string> out;
    for (const auto& e : r.value) out.push_back(e["id"]);
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(AuditLogs, EachConditionNarrowsTheNewestFirstRows) {
  struct Case {
    const char* what;
    json filter;
    Ids expected;
  };
  // Bounds may be shortened dates. The start 2025-12 lets in a4 of 31 December 2025 and keeps out
  // the June fillers, while the end 2026-02-01 shuts out a3, stamped at the first instant of that
  // day. In the array form the third place is the account.
  const std::vector<Case> cases = {
      {"event type and account", {{"eventType", "admin.matchmaker.status_change"}, {"matcherDbId", 7}}, {"a1", "a4"}},
      {"user", {{"userId", "u-1"}}, {"a3", "a1"}},
      {"target", {{"targetId", "12"}}, {"a2"}},
      {"January, end bound excluded", {{"startTime", "2026-01-01"}, {"endTime", "2026-02-01"}}, {"a2", "a1"}},
      {"start bound included", {{"startTime", "2026-01-20T10:00:00.000Z"}}, {"a3", "a2"}},
      {"end bound excluded", {{"endTime", "2026-01-20T10:00:00.000Z"}, {"startTime", "2025-12"}}, {"a1", "a4"}},
      {"null is no condition", {{"eventType", nullptr}, {"targetId", "11"}, {"limit", nullptr}}, {"a1"}},
      {"unknown keys are ignored", {{"targetId", "11"}, {"page", 3}}, {"a1"}},
      {"the seven values by position",
       json::array({"admin.matchmaker.status_change", nullptr, 7, nullptr, nullptr, nullptr, nullptr}),
       {"a1", "a4"}},
      {"nothing matches", {{"eventType", "none"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.expected) << c.what;
}

TEST_F(AuditLogs, LimitIsTwoHundredByDefaultAndKeptWithinOneToAThousand) {
  auto all = ids(json::object());
  ASSERT_EQ(all.size(), 200u);
  // From newest to oldest the named rows run a3, a2, a1, a4; then the fillers begin with their
  // latest.
  EXPECT_EQ((Ids{all[0], all[1], all[2], all[3], all[4]}), (Ids{"a3", "a2", "a1", "a4", "f1099"}));
  // Zero and negative limits are raised to 1, not taken as unlimited. Asking for 5000 gives 1000
  // although 1104 rows match.
  for (auto [limit, rows] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 1}, {-5, 1}, {3, 3}, {5000, 1000}}) {
    EXPECT_EQ(ids({{"limit", limit}}).size(), rows) << limit;
  }
}

TEST_F(AuditLogs, EntriesCarryThePayloadAsStoredText) {
  auto r = call("query_audit_logs", {{"filter", {{"targetId", "11"}}}});
  ASSERT_TRUE(r.ok) << r.wire;
  // The payload stays a string with its quotes escaped and is not unfolded into an object. The
  // wire text is compared because it also shows the member order.
  EXPECT_EQ(r.wire, R"([{"id":"a1","eventType":"admin.matchmaker.status_change","userId":"u-1","matcherDbId":7,)"
                    R"("targetId":"11","payload":"{\"status\":\"已离职\"}","createdAt":"2026-01-15T10:00:00.000Z"}])");
  // These two bounds leave just a4, stamped 23:59:59.999 on the last day of 2025; its user and
  // target are NULL in the table and null in the reply.
  auto a4 = call("query_audit_logs", {{"filter", {{"endTime", "2026"}, {"startTime", "2025-12-31T12"}}}});
  ASSERT_TRUE(a4.ok) << a4.wire;
  EXPECT_EQ(a4.value[0]["userId"], nullptr);
  EXPECT_EQ(a4.value[0]["targetId"], nullptr);
}

TEST_F(AuditLogs, FilterValuesOfTheWrongTypeRefuseTheCall) {
  // Numbers are strict: 7.0 is refused although it is whole, and so is the text 10. A null filter
  // and an array of two values instead of seven fail too.
  for (const json& filter : {json{{"matcherDbId", 7.0}}, json{{"limit", "10"}}, json{{"eventType", 1}}, json(nullptr),
                             json::array({nullptr, nullptr})}) {
    auto r = call("query_audit_logs", {{"filter", filter}});
    EXPECT_FALSE(r.ok) << filter.dump();
    // rfind with position 0 equals 0 when the text starts with the prefix; the detail after it is
    // left open.
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `filter` for command `query_audit_logs`: ", 0), 0u)
        << r.wire;
  }
  // A filter that is left out altogether has its own message, compared here in full.
  EXPECT_EQ(call("export_audit_logs").wire,
            R"("invalid args `filter` for command `export_audit_logs`: command export_audit_logs missing required key filter")");
}

TEST_F(AuditLogs, ExportIsTheSameRowsAsIndentedText) {
  auto none = call("export_audit_logs", {{"filter", {{"eventType", "none"}}}});
  // The reply is a string that holds JSON text, so an empty result is the two characters [] and
  // not an empty array.
  ASSERT_TRUE(none.ok) << none.wire;
  EXPECT_EQ(none.value, "[]");

  auto one = call("export_audit_logs", {{"filter", {{"targetId", "11"}}}});
  ASSERT_TRUE(one.ok) << one.wire;
  EXPECT_EQ(one.value, "[\n"
                       "  {\n"
                       "    \"id\": \"a1\",\n"
                       "    \"eventType\": \"admin.matchmaker.status_change\",\n"
                       "    \"userId\": \"u-1\",\n"
                       "    \"matcherDbId\": 7,\n"
                       "    \"targetId\": \"11\",\n"
                       "    \"payload\": \"{\\\"status\\\":\\\"已离职\\\"}\",\n"
                       "    \"createdAt\": \"2026-01-15T10:00:00.000Z\"\n"
                       "  }\n"
                       "]");
  auto many = call("export_audit_logs", {{"filter", {{"matcherDbId", 7}}}});
  ASSERT_TRUE(many.ok);
  auto listed = call("query_audit_logs", {{"filter", {{"matcherDbId", 7}}}});
  // Parsed back, the export must equal the query's rows in content and order.
  EXPECT_EQ(json::parse(many.value.get<std::string>()), listed.value);
}

TEST_F(AuditLogs, UnreadableRowsFailTheQuery) {
  // The row has no payload, and its 2027 date puts it first, within the default limit. One such
  // row fails the whole query instead of being skipped.
  row("n1", "broken", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "2027-01-01T00:00:00.000Z");
  auto r = call("query_audit_logs", {{"filter", json::object()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "INTERNAL_ERROR");
  EXPECT_EQ(r.value["message"].get<std::string>().rfind("内部错误: 查询 audit_log 失败: ", 0), 0u) << r.wire;

  // Text that is not UTF-8 cannot be written as JSON.
  exec("DELETE FROM audit_log WHERE id = 'n1'");
  // The row above had to go first: it has the same event type and would fail the reading before
  // anything is written as JSON. This row is read, and the byte 0xff then stops the export.
  row("n2", "broken", std::nullopt, std::nullopt, std::nullopt, "{\"x\":\"\xff\"}", "2027-01-01T00:00:00.000Z");
  auto e = call("export_audit_logs", {{"filter", {{"eventType", "broken"}}}});
  ASSERT_FALSE(e.ok);
  EXPECT_EQ(e.value["error"], "INTERNAL_ERROR");
  EXPECT_EQ(e.value["message"].get<std::string>().rfind("内部错误: 序列化 audit_log 失败: ", 0), 0u) << e.wire;
}

TEST_F(AuditLogs, StaffAreRefusedBeforeAnythingIsRead) {
  login(staff(0));
  const std::string refusal =
      R"({"error":"UNKNOWN_ERROR","message":"错误: 权限不足：操作 '查询审计日志' 需要管理员权限，当前角色为 Staff"})";
  // Both commands name the same operation in their refusal, so one expected text serves for the
  // two.
  EXPECT_EQ(call("query_audit_logs", {{"filter", json::object()}}).wire, refusal);
  EXPECT_EQ(call("export_audit_logs", {{"filter", json::object()}}).wire, refusal);
  // Also with no database open: the role comes first.
  ASSERT_TRUE(call("close_user_db").ok);
  EXPECT_EQ(call("query_audit_logs", {{"filter", json::object()}}).wire, refusal);
}

}  // namespace
}  // namespace corvalen::test
