/*
 * Covers the path of a command from its name to its reply: the error type and its wire form, the
 * catalogue of permitted names, the dispatcher that looks a name up, reads the arguments and runs
 * the handler, and the shared pool that handlers take the database from. The dispatcher tests use
 * their own catalogue with small handlers, so they depend on no real command's behaviour. A
 * handler either returns a value, returns an error as JSON, or throws, and each way must end in a
 * reply. The pool tests add the case where a caller waits for a pool that is still being opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "commands/dispatcher.hpp"
#include "domain/pool.hpp"
#include "keys/sealed_file.hpp"
#include "error.hpp"
#include "support/ipc.hpp"

namespace corvalen {
namespace {

using nlohmann::json;
using test::invoke;

TEST(AppError, TextAndWireForms) {
  EXPECT_EQ(AppError::unknown("x").to_json().dump(), R"({"error":"UNKNOWN_ERROR","message":"错误: x"})");
  EXPECT_EQ(AppError::io("a").to_string(), "IO 错误: a");
  EXPECT_EQ(AppError::http("b").to_string(), "HTTP 错误: b");
  EXPECT_EQ(AppError::conflict("").to_string(), "档案已被改动: ");
  // Braces in a message stay as they are: the text is never used as a format string.
  EXPECT_EQ(AppError::config("{}: x").to_string(), "配置错误: {}: x");
  // A reason code goes on the wire after the two members and never into the text.
  auto reasoned = AppError::config("无效的用户 ID").with_reason("invalid_user_id");
  EXPECT_EQ(reasoned.reason(), "invalid_user_id");
  EXPECT_EQ(reasoned.to_string(), "配置错误: 无效的用户 ID");
  EXPECT_EQ(reasoned.to_json().dump(),
            R"({"error":"CONFIG_ERROR","message":"配置错误: 无效的用户 ID","reason":"invalid_user_id"})");
  EXPECT_EQ(AppError::config("x").reason(), "");
  // The reason takes part in equality, so two errors with the same kind and message still differ
  // when only one carries a reason.
  EXPECT_NE(reasoned, AppError::config("无效的用户 ID"));
  struct Case {
    AppError e;
    const char* code;
  } cases[] = {{AppError::database("m"), "DATABASE_ERROR"}, {AppError::io("m"), "IO_ERROR"},
               {AppError::config("m"), "CONFIG_ERROR"},     {AppError::http("m"), "HTTP_ERROR"},
               {AppError::crypto("m"), "CRYPTO_ERROR"},     {AppError::sync("m"), "SYNC_ERROR"},
               {AppError::forbidden("m"), "FORBIDDEN"},     {AppError::internal("m"), "INTERNAL_ERROR"},
               {AppError::conflict("m"), "CONFLICT"},       {AppError::unknown("m"), "UNKNOWN_ERROR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    auto text = c.e.to_string();
    // Cuts at the first colon, so this checks that each kind's prefix is followed by a colon, a
    // space and the unchanged message, whatever the prefix says.
    EXPECT_EQ(text.substr(text.find(':')), ": m") << c.code;
  }
}

TEST(Catalogue, HasTheApplicationsCommandNamesOnceEach) {
  auto names = catalogue_names();
  // The number is fixed on purpose: adding or removing a command has to change this line too. The
  // set below drops duplicates, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(names.size(), 160u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  // Every name is lower-case snake case, as the page writes it.
  for (auto n : names) {
    EXPECT_FALSE(n.empty());
    EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
        << n;
    EXPECT_TRUE(n.front() != '_' && n.back() != '_') << n;
  }
  // Only commands that touch nothing but memory and the log run on the window's thread; those that
  // can wait on the credential store or a file are tasks.
  std::vector<std::string_view> inline_names;
  for (auto n : names) {
    if (is_inline_command(n)) inline_names.push_back(n);
  }
  // The names were collected in catalogue order, so this compares their order as well as which
  // commands are inline.
  EXPECT_EQ(inline_names, (std::vector<std::string_view>{"clear_cloud_salt", "get_salt_status", "log_error_to_console"}));
  for (auto n : {"get_device_id", "get_secure_credential", "save_secure_credential", "init_encryption_pepper",
                 "is_pepper_initialized", "load_salt_from_disk", "invalidate_role_cache"}) {
    auto entry = command_catalogue().find(n);
    ASSERT_NE(entry, nullptr) << n;
    EXPECT_EQ(entry->kind, CommandKind::Task) << n;
  }
}

// The catalogue accepts a handler only if the name is known, still free, and registered with the
// kind that belongs to it. Each violation throws, so a wrong registration shows up as soon as it
// is made.
TEST(Catalogue, RefusesNamesOutsideTheCatalogueAndDoubleRegistration) {
  Catalogue c;
  auto noop = [](CommandCall&) -> CommandOutcome { return json(nullptr); };
  EXPECT_THROW(c.add("not_a_command", CommandKind::Task, noop), std::logic_error);
  c.add("init_db", CommandKind::Task, noop);
  EXPECT_THROW(c.add("init_db", CommandKind::Task, noop), std::logic_error);
  EXPECT_THROW(c.add("get_salt_status", CommandKind::Task, noop), std::logic_error);  // an inline command
}

// A catalogue of test handlers under real command names, to exercise the dispatcher itself.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.add("init_db", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
      return json{{"ran", true}};
    });
    // Its one required and one optional argument are echoed back, which lets a test see what the
    // dispatcher passed on.
    catalogue.add("get_single_matchmaker_dashboard_stats", CommandKind::Task,
                  [](CommandCall& call) -> CommandOutcome {
                    auto id = call.args.required<std::int64_t>("matchmakerId");
                    auto from = call.args.optional<std::string>("startDate");
                    return json{{"id", id}, {"from", from ? json(*from) : json(nullptr)}};
                  });
    // Both arguments are read before `ran` is set, and a failed read leaves the handler at once.
    // `ran` therefore stays false unless every argument was accepted. It is set before the pool is
    // checked, so it also becomes true when there is no database.
    catalogue.add("update_member_status", CommandKind::Task, [this](CommandCall& call) -> CommandOutcome {
      auto id = call.args.required<std::int64_t>("memberId");
      auto status = call.args.required<std::string>("newStatus");
      auto pool = get_pool(call.shared_pool());
      ran = true;
      if (!pool) return std::unexpected(json(pool.error().to_json()));
      return json(id);
    });
    // This name belongs to an inline command, so registering it as a task would throw. The handler
    // fails with a plain string to show that an error need not be an object.
    catalogue.add("get_salt_status", CommandKind::Inline, [](CommandCall&) -> CommandOutcome {
      return std::unexpected(json("plain text failure"));
    });
    catalogue.add("add_member", CommandKind::Task, [](CommandCall&) -> CommandOutcome {
      throw std::runtime_error("boom");
    });
  }

  Catalogue catalogue;
  test::TestApp app;
  // Atomic because a task handler may set it on another thread than the test's.
  std::atomic<bool> ran{false};
};

TEST_F(DispatcherTest, MatchesNamesExactlyByBytes) {
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"init_db", true},
      {"get_single_matchmaker_dashboard_stats", true},
      {"Init_db", false},
      {"INIT_DB", false},
      {"init_db ", false},
      {" init_db", false},
      {"init_d", false},
      {"init_dbx", false},                                  // a registered name with a byte added
      {"get_single_matchmaker_dashboard_sta", false},       // 35 bytes
      {"get_single_matchmaker_dashboard_stat", false},      // 36 bytes, missing last letter
      {"get_single_matchmaker_dashboard_statss", false},    // 38 bytes
      {"update_member_statu", false},
      {"", false},
      {"get_members", false},  // in the catalogue but not registered here
  };
  // All cases send the same arguments, and `init_db` ignores them. The error repeats the requested
  // name unchanged, so the empty name gives "Command  not found" with two spaces.
  for (const auto& c : cases) {
    auto r = invoke(catalogue, app, c.name, json{{"matchmakerId", 1}});
    if (c.found) {
      EXPECT_TRUE(r.ok) << c.name << " " << r.value.dump();
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, json("Command " + c.name + " not found")) << c.name;
    }
  }
}

// Used to build a long text of multi-byte characters. 红 takes 3 bytes in UTF-8, so 40 copies make
// 120 bytes; 25 of them take 75 and fit within 77, while a 26th would reach 78.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(DispatcherTest, ReadsArgumentsInDeclarationOrderAndReportsTheFirstFailure) {
  const std::string cmd = "update_member_status";
  // Several cases have more than one fault, and only the first in reading order is reported: with
  // "5" and 3 the message names `memberId`. An unknown key such as `extra` is ignored, and a
  // number with a fraction is refused, not rounded.
  struct Case {
    json args;
    std::string expected;  // empty: accepted
  } cases[] = {
      {json{{"memberId", 5}, {"newStatus", "服务中"}, {"extra", 1}}, ""},
      {json::object(), "invalid args `memberId` for command `update_member_status`: command update_member_status "
                       "missing required key memberId"},
      {json{{"memberId", nullptr}, {"newStatus", "x"}},
       "invalid args `memberId` for command `update_member_status`: invalid type: null, expected i64"},
      {json{{"memberId", "5"}, {"newStatus", 3}},
       "invalid args `memberId` for command `update_member_status`: invalid type: string \"5\", expected i64"},
      {json{{"memberId", 5.5}, {"newStatus", "x"}},
       "invalid args `memberId` for command `update_member_status`: invalid type: floating point `5.5`, expected i64"},
      {json{{"memberId", 5}, {"newStatus", 3}},
       "invalid args `newStatus` for command `update_member_status`: invalid type: integer `3`, expected a string"},
      // A long text is cut before the character that would cross 77 bytes, never inside it.
      {json{{"memberId", repeat("红", 40)}},
       "invalid args `memberId` for command `update_member_status`: invalid type: string \"" + repeat("红", 25) +
           "..., expected i64"},
  };
  for (const auto& c : cases) {
    // The flag is shared by all cases, so it is reset before each one; otherwise the first
    // accepted case would make the later checks fail.
    ran = false;
    auto r = invoke(catalogue, app, cmd, c.args);
    if (c.expected.empty()) {
      // Accepted arguments reach the body, which fails on the missing database.
      EXPECT_TRUE(ran);
      EXPECT_EQ(r.value, json(AppError::config("数据库未初始化，请先登录").to_json()));
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, json(c.expected));
      EXPECT_FALSE(ran) << "the operation must not run when an argument is wrong";
    }
  }
}

// A caller may leave an optional argument out or send null, and the handler sees no value in both
// cases. A value of the wrong type is still an error and does not count as absent.
TEST_F(DispatcherTest, OptionalNullAndMissingAreTheSame) {
  auto a = invoke(catalogue, app, "get_single_matchmaker_dashboard_stats", json{{"matchmakerId", 3}});
  auto b = invoke(catalogue, app, "get_single_matchmaker_dashboard_stats",
                  json{{"matchmakerId", 3}, {"startDate", nullptr}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.value["from"], nullptr);
  auto bad = invoke(catalogue, app, "get_single_matchmaker_dashboard_stats",
                    json{{"matchmakerId", 3}, {"startDate", 7}});
  EXPECT_FALSE(bad.ok);
}

TEST_F(DispatcherTest, BytesPayloadIsRefused) {
  // The invocation is built by hand because its third field marks the payload as bytes. A task may
  // reply after `invoke_handler` has returned, so the test waits on the future for the reply.
  std::promise<Reply> p;
  auto f = p.get_future();
  Invocation inv{"update_member_status", nullptr, true, [&](Reply r) { p.set_value(std::move(r)); }};
  ASSERT_TRUE(invoke_handler(catalogue, app, std::move(inv)));
  auto r = f.get();
  EXPECT_EQ(r.value, json("invalid args `memberId` for command `update_member_status`: command update_member_status "
                          "expected a value for key memberId but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, InlineCommandsReplyBeforeTheDispatcherReturns) {
  // There is no future here on purpose: the flag is read right after the call, so a reply that
  // came later would fail the test.
  bool replied = false;
  Invocation inv{"get_salt_status", json::object(), false, [&](Reply r) {
                   replied = true;
                   EXPECT_EQ(r.value, json("plain text failure"));
                 }};
  ASSERT_TRUE(invoke_handler(catalogue, app, std::move(inv)));
  EXPECT_TRUE(replied);
}

TEST_F(DispatcherTest, AThrowingHandlerRepliesWithAnErrorInsteadOfCrashing) {
  // The exception must not escape the dispatcher. Without a reply the caller would wait forever,
  // so it becomes an ordinary error object.
  auto r = invoke(catalogue, app, "add_member", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["error"], "INTERNAL_ERROR");
}

TEST_F(DispatcherTest, MissingManagedStateIsReported) {
  // The arguments are valid, so the failure comes from the handler asking for the shared pool. It
  // is answered as a plain string naming the missing state, not as an error object with a code.
  HeadlessAppHandle bare;  // nothing registered
  auto r = invoke(catalogue, bare, "update_member_status", json{{"memberId", 1}, {"newStatus", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("sharedPool"), std::string::npos);
}

TEST(SharedPool, IsEmptyBeforeLoginAndHoldsTheInstalledPool) {
  SharedPool shared;
  auto none = get_pool(shared);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::config("数据库未初始化，请先登录"));
  auto pool = db::DbPool::open(":memory:");
  ASSERT_TRUE(pool);
  // `replace` hands back the pool it displaced, which is null for the first one. `take` below
  // returns the installed pool and leaves the state empty again.
  EXPECT_EQ(shared.replace(*pool), nullptr);
  EXPECT_EQ(*get_pool(shared), *pool);
  EXPECT_EQ(shared.take(), *pool);
  EXPECT_FALSE(get_pool(shared));
}

// A pool installed before its opening has settled is handed out only once settled, and only the
// pool that is installed then; taking it out ends the wait with the error of an empty state.
TEST(SharedPool, AnUnsettledPoolIsHandedOutOnceSettledOrTakenOut) {
  SharedPool shared;
  auto first = db::DbPool::open(":memory:");
  auto second = db::DbPool::open(":memory:");
  ASSERT_TRUE(first && second);
  shared.replace(*first, 1, /*settled=*/false);
  // The latch only shows that the thread has started, not that it is already waiting inside
  // `get_pool`. The result must be the same either way: the second pool, whether the call begins
  // before or after the exchange.
  std::latch asking(1);
  // Starts as an error that no call here returns, so a thread that never stored its answer cannot
  // pass for a success.
  AppResult<db::PoolHandle> got = fail(AppError::internal("not asked"));
  std::thread waiter([&] {
    asking.count_down();
    got = get_pool(shared);
  });
  asking.wait();
  shared.replace(*second, 2, /*settled=*/false);
  shared.settle(*first);  // no longer installed: opens nothing
  shared.settle(*second);
  // `got` is a plain variable written by the thread, so it may only be read after the join.
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *second);

  shared.replace(*first, 1, /*settled=*/false);
  std::thread taken_meanwhile([&] { got = get_pool(shared); });
  // Taking the pool works although it never settled. Whether the thread was already waiting or
  // asks afterwards, it gets the error of an empty state and does not hang.
  EXPECT_EQ(shared.take(), *first);
  taken_meanwhile.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::config("数据库未初始化，请先登录"));
}

TEST(UserDbPath, FormatsTheIdUnchanged) {
  EXPECT_EQ(user_db_path("/d", 42), std::filesystem::path("/d/pb_data/matchmaker_42.db"));
  // Zero and negative ids are not refused here; they are written into the name as they are.
  EXPECT_EQ(user_db_path("/d", 0).filename(), "matchmaker_0.db");
  EXPECT_EQ(user_db_path("/d", -3).filename(), "matchmaker_-3.db");
  // The side file's ending takes the place of `db` and is not added to it, so `db.enc` gives
  // `matchmaker_42.db.enc`, with `db` once.
  EXPECT_EQ(db_side_file(user_db_path("/d", 42), "db.enc"), std::filesystem::path("/d/pb_data/matchmaker_42.db.enc"));
  EXPECT_EQ(db_side_file(user_db_path("/d", 42), "db-wal").filename(), "matchmaker_42.db-wal");
}

}  // namespace
}  // namespace corvalen
