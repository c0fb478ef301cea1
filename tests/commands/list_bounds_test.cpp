// Every list argument has an upper bound that fits its use: a longer list is refused at once with
// the argument reader's text, before any entry is looked at; a list at the bound is read.
#include <gtest/gtest.h>


#include "commands/list_bounds.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

json ids(std::size_t n) {
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::int64_t>(i + 1));
  return a;
}
json texts(std::size_t n, const std::string& value = "x") { return json(std::vector<std::string>(n, value)); }

TEST(ListBounds, AListPastItsBoundIsRefusedAtOnceAndOneAtTheBoundIsRead) {
  // No account is open: a list that passes goes on to fail at the pool or at a closed loopback port.
  test::ScopedEnv cloud{"CLOUD_PROXY_URL", "http://127.0.0.1:9"};
  test::TestApp app;
  using namespace list_bounds;
  struct Case {
    std::string command;
    std::function<json(std::size_t)> args;  // the arguments with a list of n entries
    std::string key;
    std::size_t bound;
  };
  const json row = json::array({"a", "b"});
  const std::vector<Case> cases = {
      {"ai_deep_match", [](auto n) { return json{{"jwtToken", "t"}, {"targetClientId", 1}, {"candidateIds", ids(n)}}; },
       "candidateIds", kMatchCandidates},
      {"spawn_background_ai_match",
       [](auto n) { return json{{"jwtToken", "t"}, {"initiatorId", 1}, {"candidateIds", ids(n)}, {"matchmakerId", 1}}; },
       "candidateIds", kMatchCandidates},
      {"find_work_orders_for_pairs", [](auto n) { return json{{"initiatorId", 1}, {"targetIds", ids(n)}}; }, "targetIds",
       kMatchCandidates},
      {"bulk_add_members", [](auto n) { return json{{"members", json(std::vector<json>(n, json::object()))}, {"matchmakerId", 1}}; },
       "members", kBulkMemberRows},
      {"bulk_add_members",
       [](auto n) { return json{{"members", json::array()}, {"matchmakerId", 1}, {"sheetRows", ids(n)}}; }, "sheetRows",
       kBulkMemberRows},
      {"batch_transfer_clients",
       [](auto n) { return json{{"clientIds", ids(n)}, {"targetMatchmakerId", 2}, {"operatorName", "王"}}; }, "clientIds",
       kTransferClients},
      {"list_member_folders_batch", [](auto n) { return json{{"memberIds", ids(n)}}; }, "memberIds", kListedMembers},
      {"mark_all_parsed_batch", [](auto n) { return json{{"activityLogIds", ids(n)}, {"attachmentIds", json::array()}}; },
       "activityLogIds", kParsedMarks},
      {"mark_error_logs_synced", [](auto n) { return json{{"logIds", ids(n)}}; }, "logIds", kErrorLogIds},
      {"map_excel_headers", [&](auto n) { return json{{"jwtToken", "t"}, {"headers", texts(n)}, {"sampleRows", json::array()}}; },
       "headers", kSheetColumns},
      {"map_excel_headers",
       [&](auto n) { return json{{"jwtToken", "t"}, {"headers", row}, {"sampleRows", json(std::vector<json>(n, row))}}; },
       "sampleRows", kSheetSampleRows},
      {"map_excel_headers",
       [&](auto n) { return json{{"jwtToken", "t"}, {"headers", row}, {"sampleRows", json::array({texts(n)})}}; },
       "sampleRows", kSheetColumns},
      {"parse_client_text", [](auto n) { return json{{"jwtToken", "t"}, {"text", "简介"}, {"imagePaths", texts(n, "")}}; },
       "imagePaths", kAiImages},
      {"add_work_order_followup", [](auto n) { return json{{"orderId", 1}, {"content", "c"}, {"imagePaths", texts(n)}}; },
       "imagePaths", kAiImages},
      {"spawn_background_ai_parse", [](auto n) { return json{{"request", {{"jwtToken", "t"}, {"text", "简介"}, {"imagePaths", texts(n)}}}}; },
       "request", kAiImages},
      {"retry_client_delivery", [](auto n) { return json{{"clientUids", texts(n)}, {"receiverId", 2}}; }, "clientUids",
       kTransferClients},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    // The argument reader's own refusal: the command never ran on the list.
    auto over = test::invoke(app, c.command, c.args(c.bound + 1));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, fmt::format("invalid args `{}` for command `{}`: invalid length {}, expected at most {} entries",
                                      c.key, c.command, c.bound + 1, c.bound));
    auto at_bound = test::invoke(app, c.command, c.args(c.bound));
    EXPECT_FALSE(at_bound.value.is_string() &&
                 at_bound.value.get<std::string>().starts_with(fmt::format("invalid args `{}`", c.key)))
        << at_bound.value;
  }
  // The case: 200,000 candidates answered at once.
  auto huge = test::invoke(app, "ai_deep_match", {{"jwtToken", "t"}, {"targetClientId", 1}, {"candidateIds", ids(200000)}});
  EXPECT_EQ(huge.value, "invalid args `candidateIds` for command `ai_deep_match`: invalid length 200000, expected at most 100 entries");
}

}  // namespace
}  // namespace corvalen
