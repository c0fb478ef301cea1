// One client, one age: a client whose birthday is still to come this year is as old in the phase-one
// reasons as in the texts the model is given, the dashboard and the client list's age filter.
#include "commands/ai_common/prompt_text.hpp"
#include "commands/matchmaker_dashboard.hpp"
#include "domain/identity.hpp"
#include "matching_fixture.hpp"
#include "support/birth_dates.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class OneAge : public test::MatchingDb {
 protected:
  // The client list answers an administrator whose role the cloud confirmed.
  void SetUp() override { set_verified_identity({1, "admin"}); }
  void TearDown() override { clear_identity_cache(); }
};

TEST_F(OneAge, AClientWhoseBirthdayIsStillToComeIsTheSameAgeEverywhere) {
  // 32 years ago tomorrow: 31 today, where the year difference would say 32 (but on 31 December).
  const std::string birth = test::birth_date(32, 1);
  const auto initiator = add_member({{"name", "周先生"}, {"gender", "male"}});
  const auto her = add_member({{"name", "赵女士"}, {"birth_date", birth}, {"matchmaker_id", 1}});

  auto preview = call("preview_bidirectional_matches", {{"initiatorId", initiator}, {"filterOverrides", {{"ageMin", 32}}}});
  ASSERT_TRUE(preview.ok) << preview.wire;
  ASSERT_EQ(preview.value["hardFiltered"].size(), 1u) << preview.wire;
  EXPECT_EQ(preview.value["hardFiltered"][0]["reason"], "年龄不符：要求32岁以上，对方31岁");

  const auto record = test::member_record({{"id", her}, {"name", "赵女士"}, {"birthDate", birth}});
  EXPECT_NE(candidate_brief_json({record}).find(R"("age":"31")"), std::string::npos) << candidate_brief_json({record});
  EXPECT_NE(format_client_profile_text(record).find("年龄：31岁"), std::string::npos) << format_client_profile_text(record);
  DeepProfileRow row{"赵女士", "female", birth, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt};
  EXPECT_NE(format_masked_profile_text(row).find("年龄：31岁"), std::string::npos) << format_masked_profile_text(row);

  auto hall = call("get_dashboard_data", json::object());
  ASSERT_TRUE(hall.ok) << hall.wire;
  std::optional<json> hers;
  for (const auto& c : hall.value["customers"])
    if (c["id"] == her) hers = c["age"];
  EXPECT_EQ(hers, json(31));

  auto listed = [&](json filter) {
    auto r = call("get_members", {{"filter", std::move(filter)}, {"matchmakerId", 1}});
    EXPECT_TRUE(r.ok) << r.wire;
    std::vector<std::int64_t> ids;
    for (const auto& m : r.value["data"]) ids.push_back(m["id"]);
    return ids;
  };
  EXPECT_EQ(listed({{"ageMin", 31}, {"ageMax", 31}}), std::vector<std::int64_t>{her});
  EXPECT_EQ(listed({{"ageMin", 32}}), std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace corvalen
