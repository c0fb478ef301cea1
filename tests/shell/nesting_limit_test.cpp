// Deeply nested and very long bodies sent to a logged-in `corvalen --serve` as the page sends its
// requests: every command that takes a nested argument reads it at the reader's nesting limit,
// counted from the argument's value, and refuses one level more with a clear text; a client stored
// at the limit is saved back as the page sends it; the process stays up through all of it.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/served_device.hpp"
#include "utils/json_text.hpp"

namespace corvalen::test {
namespace {

// A command and its nested argument: an object, or a list of objects.
struct NestedArgument {
  std::string command;
  std::string key;
  bool list;
};

const NestedArgument kNestedArguments[] = {
    {"add_member", "data", false},
    {"update_member", "data", false},
    {"bulk_add_members", "members", true},
    {"save_settings", "settings", false},
    {"get_members", "filter", false},
    {"preview_bidirectional_matches", "filterOverrides", false},
    {"generate_match_work_orders", "candidates", true},
    {"batch_ai_scoring", "initiator", false},
    {"batch_ai_scoring", "candidates", true},
    {"save_match_history", "topCandidates", true},
    {"spawn_background_ai_parse", "request", false},
    {"update_work_order", "params", false},
    {"update_matchmaker", "payload", false},
    {"confirm_matchmaker_energy", "payload", false},
    {"create_matchmaker_invitation", "payload", false},
    {"ensure_matchmaker_rows", "rows", true},
    {"log_client_error", "payload", false},
    {"upload_attachment", "params", false},
    {"query_audit_logs", "filter", false},
    {"export_audit_logs", "filter", false},
};

// The body whose nested argument is `depth` containers deep (the argument's own value is 1): it
// holds a member "x" of nested arrays, so that the command reads, copies and walks all of it. The
// plain arguments that the commands read before their nested one come first.
std::string body_at_depth(const NestedArgument& a, std::size_t depth) {
  const std::size_t arrays = depth - (a.list ? 2 : 1);
  const std::string inner = "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  return R"({"id":1,"initiatorId":1,"matchmakerId":1,"jwtToken":"t",")" + a.key + "\":" +
         (a.list ? "[" + inner + "]" : inner) + "}";
}

std::string too_deep_reply(const std::string& command) {
  return nlohmann::json("invalid JSON body for command " + command + ": nested deeper than 512 levels").dump();
}

class NestingLimitTest : public ::testing::Test {
 protected:
  NestingLimitTest() : tenant(cloud.create_tenant("王老板", {"李红娘"})), device(cloud) {
    device.login(tenant.admin);
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ServedDevice device;
};

TEST_F(NestingLimitTest, EveryNestedArgumentIsReadAtTheLimitAndRefusedBeyondIt) {
  ASSERT_EQ(json_text::kMaxDepth, 512u);
  for (const auto& a : kNestedArguments) {
    SCOPED_TRACE(a.command + "." + a.key);
    auto at_limit = device.post(a.command, body_at_depth(a, 512));
    ASSERT_NE(at_limit.status, 0) << "no answer: the process is gone";
    EXPECT_EQ(at_limit.body.find("nested deeper"), std::string::npos) << at_limit.body;

    auto beyond = device.post(a.command, body_at_depth(a, 513));
    ASSERT_NE(beyond.status, 0) << "no answer: the process is gone";
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body, too_deep_reply(a.command));
  }
  // The reproduction of a crash: 100,000 levels inside a member's name.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto crash = device.post("add_member", R"({"data":{"matchmakerId":1,"name":)" + deep + R"(,"gender":"female"}})");
  EXPECT_EQ(crash.status, 400);
  EXPECT_EQ(crash.body, too_deep_reply("add_member"));

  EXPECT_TRUE(device.process().running());
  EXPECT_TRUE(device.ipc("get_settings").is_object());
}

// A client whose stored extended profile is exactly at the limit (as texts stored before nesting
// was bounded may be): its detail, at the limit too, goes back through update_member unchanged.
TEST_F(NestingLimitTest, AClientStoredAtTheLimitIsSavedBackAsThePageSendsIt) {
  const auto owner = tenant.admin.matcher_db_id;
  auto id = device.ipc("add_member", {{"data", {{"name", "深层"}, {"matchmakerId", owner}}}});
  ASSERT_TRUE(id.is_number_integer()) << id;
  const std::string deep = "{\"hobbies\":" + std::string(511, '[') + std::string(511, ']') + "}";
  {
    auto db = db::Connection::open(device.data_dir() / "pb_data" / fmt::format("matchmaker_{}.db", owner));
    ASSERT_TRUE(db);
    db->set_busy_timeout_ms(5000);
    ASSERT_TRUE(db->execute("UPDATE members SET extra_profile = ? WHERE id = ?", deep, id.get<std::int64_t>()));
  }
  auto detail = device.ipc("get_member_by_id", {{"id", id}, {"matchmakerId", owner}});
  ASSERT_TRUE(detail.is_object()) << detail;
  ASSERT_TRUE(detail["hobbies"].is_array());
  detail["name"] = "深层（已改）";
  nlohmann::json args = {{"id", id}, {"data", detail}};
  if (detail.contains("sensitiveSnapshot")) args["sensitiveSnapshot"] = detail["sensitiveSnapshot"];
  auto saved = device.post("update_member", args.dump());
  EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  auto again = device.ipc("get_member_by_id", {{"id", id}, {"matchmakerId", owner}});
  EXPECT_EQ(again["name"], "深层（已改）");
  EXPECT_EQ(again["hobbies"], detail["hobbies"]) << "the deepest levels are kept";
}

TEST_F(NestingLimitTest, DeepObjectsAndArraysInTheBodyItself) {
  struct Case {
    std::string body;
    bool refused;
  };
  // The argument "a" is `depth` levels deep; the body's own object is one more.
  auto objects = [](std::size_t depth) {  // {"a":{"a":...{}}} with depth + 1 objects
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "{}" + std::string(depth, '}');
  };
  auto arrays = [](std::size_t depth) {  // {"a":[[...]]} with the body object and `depth` arrays
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const Case cases[] = {
      {objects(512), false},
      {objects(513), true},
      {arrays(512), false},
      {arrays(513), true},
      {"{\"a\":" + std::string(1'000'000, '[') + "}", true},  // never closed: refused where it passes the limit
  };
  for (const auto& c : cases) {
    auto r = device.post("get_settings", c.body);
    ASSERT_NE(r.status, 0) << "no answer: the process is gone";
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
      EXPECT_EQ(r.body, too_deep_reply("get_settings"));
    } else {
      EXPECT_EQ(r.status, 200) << c.body.substr(0, 40) << ": " << r.body;
    }
  }
  EXPECT_TRUE(device.process().running());
}

}  // namespace
}  // namespace corvalen::test
