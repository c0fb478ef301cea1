/*
 * Drives the error-report commands through invoke and checks their replies against the rows that
 * end up in an account database. Cases that need a database use the fixture, which opens an
 * AccountDb beside the TestApp; the plain TEST cases have no database. Rows get in through
 * log_client_error or, where their number or order matters, by direct INSERT, and are read back
 * over separate connections. The last case goes through a served device instead and reads the log
 * file in that device's data directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "commands/error_log.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/served_device.hpp"
#include "support/wide_text.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

// Compared as a whole, code and text, so a command that fails for some other reason does not pass
// for one that found no database.
const json kNoDatabase = {{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}};

class ErrorLogTest : public ::testing::Test {
 protected:
  test::TestApp app;
  test::AccountDb account{app};

  // Rows with explicit creation times, so that the orders can be checked.
  void insert_at(const std::string& created_at, const std::string& message) {
    auto c = account.connect();
    // ASSERT_TRUE returns from this helper only: a failed insert is recorded as a failure, but the
    // calling test goes on.
    ASSERT_TRUE(c.execute("INSERT INTO error_logs (error_type, message, created_at) VALUES ('t', ?, ?)", message,
                          created_at));
  }
  static std::vector<std::string> messages(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["message"]);
    return out;
  }
};

TEST_F(ErrorLogTest, StoresAReportWithDefaultsAndIgnoresForeignKeys) {
  // userId and role do not belong to a report, and it must be taken all the same. The three
  // optional texts are left out so that they can be found as NULL below.
  auto r = invoke(app, "log_client_error",
                  {{"payload", {{"errorType", "vue"}, {"message", "boom"}, {"userId", 9}, {"role", "staff"}}}});
  ASSERT_TRUE(r.ok) << r.value;
  auto c = account.connect();
  auto st = c.prepare("SELECT id, stack_trace, route_path, app_version, synced, created_at FROM error_logs");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  // The reply is the new row's id itself, with no object around it.
  EXPECT_EQ(r.value, st->get_int(0));
  EXPECT_TRUE(st->is_null(1));
  EXPECT_TRUE(st->is_null(2));
  EXPECT_TRUE(st->is_null(3));
  EXPECT_EQ(st->get_int(4), 0);
  EXPECT_TRUE(std::regex_match(st->get_text(5), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  auto full = invoke(app, "log_client_error",
                     {{"payload",
                       {{"errorType", "window"}, {"message", "m"}, {"stackTrace", "at x"}, {"routePath", "/members"},
                        {"appVersion", "0.9.0"}}}});
  ASSERT_TRUE(full.ok);
  auto recent = invoke(app, "get_recent_error_logs");
  ASSERT_TRUE(recent.ok);
  ASSERT_EQ(recent.value.size(), 2u);
  // Both rows may share a second; find the full one by id and check the page's shape, in order.
  nlohmann::ordered_json entry;
  // Parsed again as ordered_json because plain json sorts its keys and would hide the order in
  // which the page receives them.
  for (const auto& e : nlohmann::ordered_json::parse(recent.wire))
    if (e["id"] == full.value) entry = e;
  ASSERT_FALSE(entry.is_null());
  // The creation time differs from run to run, so it is taken out before the comparison of the
  // whole text.
  entry.erase("createdAt");
  // Doubled braces are fmt's escape for literal ones; only the id is filled in. The exact text
  // also shows that synced is not sent.
  EXPECT_EQ(entry.dump(), fmt::format(R"({{"id":{},"errorType":"window","message":"m","stackTrace":"at x",)"
                                      R"("routePath":"/members","appVersion":"0.9.0"}})",
                                      full.value.get<std::int64_t>()));
  // entry has lost its createdAt by now, so the key's place at the end is checked on a fresh
  // parse.
  auto first_row = nlohmann::ordered_json::parse(recent.wire)[0];
  auto last = std::prev(first_row.end());
  EXPECT_EQ(last.key(), "createdAt");
}

TEST_F(ErrorLogTest, LimitsAreClampedToOneThroughAThousand) {
  {
    auto c = account.connect();
    // One transaction lets SQLite commit once instead of 1005 times. The number lies above the
    // highest limit, so a reply's size shows the limit applied and not the number of rows there
    // are.
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1005; ++i) ASSERT_TRUE(c.execute("INSERT INTO error_logs (error_type, message) VALUES ('t', 'm')"));
    ASSERT_TRUE(tx->commit());
  }
  struct Case {
    json args;
    // A missing limit and an explicit null both give 100. 0 and -7 are raised to 1, 5000 is
    // lowered to 1000, and 37 is within the range and stays.
    std::size_t rows;
  } cases[] = {{json::object(), 100},         {{{"limit", nullptr}}, 100}, {{{"limit", 0}}, 1},
               {{{"limit", -7}}, 1},          {{{"limit", 5000}}, 1000},  {{{"limit", 37}}, 37}};
  for (const auto& command : {"get_recent_error_logs", "get_unsynced_error_logs"}) {
    for (const auto& c : cases) {
      auto r = invoke(app, command, c.args);
      ASSERT_TRUE(r.ok) << command << r.value;
      EXPECT_EQ(r.value.size(), c.rows) << command << " " << c.args;
    }
  }
}

TEST_F(ErrorLogTest, UnsyncedComeOldestFirstUntilMarked) {
  // Inserted out of time order, so that neither list can pass by returning its rows in the order
  // of their ids.
  insert_at("2026-01-03 10:00:00", "third");
  insert_at("2026-01-01 10:00:00", "first");
  insert_at("2026-01-02 10:00:00", "second");
  insert_at("2026-01-04 10:00:00", "fourth");

  auto recent = invoke(app, "get_recent_error_logs");
  EXPECT_EQ(messages(recent.value), (std::vector<std::string>{"fourth", "third", "second", "first"}));

  auto batch = invoke(app, "get_unsynced_error_logs", {{"limit", 2}});
  ASSERT_TRUE(batch.ok);
  EXPECT_EQ(messages(batch.value), (std::vector<std::string>{"first", "second"}));
  json ids = json::array();
  for (const auto& e : batch.value) ids.push_back(e["id"]);

  auto marked = invoke(app, "mark_error_logs_synced", {{"logIds", ids}});
  ASSERT_TRUE(marked.ok);
  EXPECT_EQ(marked.value, nullptr);
  // With the first two marked, the same limit of 2 reaches the next two: fetching and marking in
  // turn walks through the whole backlog.
  EXPECT_EQ(messages(invoke(app, "get_unsynced_error_logs", {{"limit", 2}}).value),
            (std::vector<std::string>{"third", "fourth"}));
  // Marked rows stay in the recent list; marking again and unknown ids change nothing.
  EXPECT_EQ(invoke(app, "get_recent_error_logs").value.size(), 4u);
  ids.push_back(987654);
  EXPECT_TRUE(invoke(app, "mark_error_logs_synced", {{"logIds", ids}}).ok);
  EXPECT_TRUE(invoke(app, "mark_error_logs_synced", {{"logIds", json::array()}}).ok);
  auto c = account.connect();
  // One dereference unwraps the result; the optional that remains equals 2 only if it holds that
  // value.
  EXPECT_EQ(*c.query_int("SELECT count(*) FROM error_logs WHERE synced = 1"), 2);
}

TEST(ErrorLogCommands, FailWithTheConfigErrorBeforeLogin) {
  test::TestApp app;
  EXPECT_EQ(invoke(app, "log_client_error", {{"payload", {{"errorType", "t"}, {"message", "m"}}}}).value, kNoDatabase);
  EXPECT_EQ(invoke(app, "get_recent_error_logs").value, kNoDatabase);
  EXPECT_EQ(invoke(app, "get_unsynced_error_logs", {{"limit", 5}}).value, kNoDatabase);
  // With a database an empty list is accepted. Here it fails, so the command does not pass over an
  // empty list before asking for the database.
  auto mark = invoke(app, "mark_error_logs_synced", {{"logIds", json::array()}});
  EXPECT_FALSE(mark.ok);
  EXPECT_EQ(mark.value, kNoDatabase);
}

TEST_F(ErrorLogTest, IllFormedArgumentsAreRejectedBeforeAnythingIsStored) {
  // In turn: a required text missing, a required text of the wrong type, an optional one of the
  // wrong type, a payload that is no object, and no payload.
  const json bad[] = {
      {{"payload", {{"errorType", "t"}}}},
      {{"payload", {{"errorType", 1}, {"message", "m"}}}},
      {{"payload", {{"errorType", "t"}, {"message", "m"}, {"stackTrace", 3}}}},
      {{"payload", "text"}},
      json::object(),
  };
  for (const auto& args : bad) {
    auto r = invoke(app, "log_client_error", args);
    EXPECT_FALSE(r.ok) << args;
    // Argument errors are plain strings, unlike the objects with error and message that stand for
    // a command's own failure.
    EXPECT_TRUE(r.value.is_string()) << r.value;
  }
  auto r = invoke(app, "log_client_error", {{"payload", {{"errorType", "t"}}}});
  EXPECT_EQ(r.value, "invalid args `payload` for command `log_client_error`: missing field `message`");
  // One good id does not save the list: the string "2" fails the whole argument.
  auto ids = invoke(app, "mark_error_logs_synced", {{"logIds", json::array({1, "2"})}});
  EXPECT_FALSE(ids.ok);
  EXPECT_TRUE(ids.value.is_string());
  auto c = account.connect();
  EXPECT_EQ(*c.query_int("SELECT count(*) FROM error_logs"), 0);
}

TEST(ErrorLogCommands, ConsoleErrorGoesToTheLogWithoutADatabase) {
  test::TestApp app;
  log::Capture capture;
  auto r = invoke(app, "log_error_to_console", {{"errorStr", R"({"message":"x"})"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  // An empty report still gets its line, with nothing after the prefix.
  ASSERT_TRUE(invoke(app, "log_error_to_console", {{"errorStr", ""}}).ok);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"([corvalen::commands::error_log][ERROR] 【前端报错】: {"message":"x"})");
  EXPECT_EQ(lines[1], "[corvalen::commands::error_log][ERROR] 【前端报错】: ");
}

// Every text of a report has a bound: one past it is refused with the field's name and limit and
// nothing is stored or logged; one at its bound is stored.
TEST_F(ErrorLogTest, ATextPastItsBoundIsRefusedWithItsNameAndNothingIsKept) {
  using test::wide_text;
  struct Case {
    std::string key;
    std::size_t bound;
    // Without the common "错误: ", which is added where the reply is compared.
    std::string message;
  };
  const Case cases[] = {
      {"errorType", 200, "错误类型过长（最多 200 个字符）"},   {"message", 10000, "错误信息过长（最多 10000 个字符）"},
      {"stackTrace", 50000, "错误堆栈过长（最多 50000 个字符）"}, {"routePath", 2000, "页面路径过长（最多 2000 个字符）"},
      {"appVersion", 100, "版本号过长（最多 100 个字符）"},
  };
  auto stored = [&] { return **account.connect().query_int("SELECT COUNT(*) FROM error_logs"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    json payload = {{"errorType", "vue"}, {"message", "boom"}};
    // Replaces errorType or message and adds the other three, so exactly one text of an otherwise
    // valid payload is too long: 201 for errorType, then 200 below.
    payload[c.key] = wide_text(c.bound + 1);
    const auto before = stored();
    auto refused = invoke(app, "log_client_error", {{"payload", payload}});
    EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: " + c.message}}));
    EXPECT_EQ(stored(), before);
    payload[c.key] = wide_text(c.bound);
    EXPECT_TRUE(invoke(app, "log_client_error", {{"payload", payload}}).ok);
    EXPECT_EQ(stored(), before + 1);
  }

  log::Capture capture;
  auto refused = invoke(app, "log_error_to_console", {{"errorStr", wide_text(100001)}});
  EXPECT_EQ(refused.value, json({{"error", "UNKNOWN_ERROR"}, {"message", "错误: 错误报告过长（最多 100000 个字符）"}}));
  // Must run before the accepted call below, which writes this same prefix to the capture.
  EXPECT_FALSE(capture.contains("【前端报错】"));
  EXPECT_TRUE(invoke(app, "log_error_to_console", {{"errorStr", wide_text(100000)}}).ok);
  // The whole text has to be found, so a report at the bound is not cut short in the log.
  EXPECT_TRUE(capture.contains("【前端报错】: " + wide_text(100000)));
}

// A page text that carries line breaks and a NUL cannot add lines of its own to the log file of a
// running core: its record stays one line, with the controls written as escapes.
TEST(ErrorLogCommands, AForgedLogLineStaysInsideItsOwnRecord) {
  // Declared before the device, so that it is destroyed after it.
  test::CloudStandIn cloud;
  test::ServedDevice device(cloud);
  using namespace std::string_literals;
  // The s suffix keeps the NUL, at which a plain literal turned into a std::string would end.
  // "end" is a literal of its own because in "\x85end" the escape would take in the e, which is a
  // hex digit.
  const std::string forged = "boom\n[2026-12-17][08:00:00][corvalen::commands::rbac][INFO] 管理员授权成功\0"s +
                             "\r\t\x1b[2J\x7f\xc2\x85" + "end";
  EXPECT_EQ(device.ipc("log_error_to_console", {{"errorStr", forged}}), nullptr);

  // Read while the device still runs, so the record has to be in the file once the command has
  // answered.
  std::ifstream in(device.data_dir() / "logs" / "Corvalen.log");
  std::vector<std::string> mine;
  for (std::string line; std::getline(in, line);) {
    const bool page_record = line.find("【前端报错】") != std::string::npos;
    EXPECT_TRUE(page_record || line.find("管理员授权成功") == std::string::npos) << "a line of its own: " << line;
    if (page_record) mine.push_back(line);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0].ends_with(
      "[corvalen::commands::error_log][ERROR] 【前端报错】: boom\\n[2026-12-17][08:00:00][corvalen::commands::rbac][INFO] "
      "管理员授权成功\\x00\\r\\t\\x1b[2J\\x7f\\u0085end"))
      << mine[0];
  EXPECT_TRUE(device.process().running()) << "the core is still up";
}

}  // namespace
}  // namespace corvalen
