// Whom a device recognises by phone and WeChat when its clients come from colleagues: three
// `corvalen --serve` devices (ServedTeam). A received client's hashes are keyed by its owner's id,
// so the administrator's duplicate check, her creation's re-check and her search look a value up
// under every owner she holds clients of, and name the owner by name; a WeChat placeholder that
// travels with a client makes no duplicate on the device that receives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// The names of the clients `on`'s search finds by `keyword`, as the hall asks.
std::vector<std::string> found_by(ServedTeam& team, Who on, const std::string& keyword) {
  const json page = team.device(on).ipc("get_members", {{"filter", {{"keyword", keyword}}}, {"matchmakerId", team.id(on)}});
  std::vector<std::string> names;
  for (const auto& m : page.value("data", json::array())) names.push_back(m.value("name", ""));
  return names;
}

TEST(TeamContacts, TheAdministratorRecognisesHerMatchmakersClientByEverySpelling) {
  ServedTeam team;
  const std::string uid = shared_client(team, {{"name", "沈佳怡"}, {"gender", "female"}, {"birthDate", "1993-05-02"},
                                               {"phone", "+86 138 0013 8000"}, {"wechat", "无"}});
  ASSERT_FALSE(uid.empty());

  for (const char* spelling : {"138 0013 8000", "13800138000", "0086-138-0013-8000", "13800138000（本人）"}) {
    const json check = team.device(kAdmin).ipc("check_duplicate_contact", {{"phone", spelling}, {"matchmakerId", team.id(kAdmin)}});
    EXPECT_EQ(check, "该手机号已存在，当前归属于红娘：李红娘") << spelling;
    EXPECT_EQ(found_by(team, kAdmin, spelling), std::vector<std::string>{"沈佳怡"}) << spelling;
  }
  // Her own new client with that number is refused at the insert; the placeholder WeChat id the
  // client came with is no id on her device.
  const json another = {{"data", {{"name", "另一位"}, {"phone", "138 0013 8000"}, {"matchmakerId", team.id(kAdmin)}}}};
  const auto again = team.device(kAdmin).post("add_member", another.dump());
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(json::parse(again.body, nullptr, false).value("message", ""),
            "错误: 防并发拦截：该手机号已存在，当前归属于红娘：李红娘");
  EXPECT_TRUE(team.device(kAdmin).ipc("check_duplicate_contact", {{"wechat", "无"}, {"matchmakerId", team.id(kAdmin)}}).is_null());
  EXPECT_FALSE(team.add_client(kAdmin, kAdmin, {{"name", "周敏"}, {"phone", "13900001111"}, {"wechat", "无"}}).empty());

  // The matchmaker's own device still finds it, and the one who does not hold it does not.
  EXPECT_TRUE(team.device(kFirst).ipc("check_duplicate_contact", {{"phone", "13800138000"}, {"matchmakerId", team.id(kFirst)}}).is_string());
  EXPECT_TRUE(team.device(ServedTeam::kSecond)
                  .ipc("check_duplicate_contact", {{"phone", "13800138000"}, {"matchmakerId", team.id(ServedTeam::kSecond)}})
                  .is_null());
}

}  // namespace
}  // namespace corvalen::test
