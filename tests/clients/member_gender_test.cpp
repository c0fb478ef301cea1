// A client's gender as the form, the import and the extraction give it: every common way of writing
// it is read (女士 and F are women, 先生 and M men, in any case), and an import row whose gender
// reads as neither is left out and named by its sheet row, never stored as a man.
#include "clients_fixture.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

class MemberGender : public test::Agency {
 protected:
  std::string stored_gender(const std::string& name) {
    return text("SELECT gender FROM members WHERE name = ?", name).value_or("no row");
  }
};

const std::vector<std::pair<std::string, std::string>> kWritten = {
    {"女", "female"},     {"女性", "female"}, {"女士", "female"}, {"女生", "female"}, {"female", "female"},
    {"Female", "female"}, {"F", "female"},    {"f", "female"},    {" 女 ", "female"}, {"FEMALE", "female"},
    {"男", "male"},       {"男性", "male"},   {"先生", "male"},   {"male", "male"},   {"Male", "male"},
    {"M", "male"},        {"m", "male"},      {"男士", "male"},
};

TEST_F(MemberGender, EveryCommonFormIsReadInTheFormAndTheImport) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  json rows = json::array();
  std::vector<std::int64_t> sheet_rows;
  for (std::size_t i = 0; i < kWritten.size(); ++i) {
    add(owner, {{"name", fmt::format("表单{}", i)}, {"gender", kWritten[i].first}});
    rows.push_back({{"name", fmt::format("导入{}", i)}, {"gender", kWritten[i].first}});
    sheet_rows.push_back(static_cast<std::int64_t>(i) + 2);
  }
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", sheet_rows}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["inserted"], kWritten.size());
  EXPECT_EQ(r.value["refused"], json::array());
  for (std::size_t i = 0; i < kWritten.size(); ++i) {
    SCOPED_TRACE(kWritten[i].first);
    EXPECT_EQ(stored_gender(fmt::format("表单{}", i)), kWritten[i].second);
    EXPECT_EQ(stored_gender(fmt::format("导入{}", i)), kWritten[i].second);
  }
}

TEST_F(MemberGender, AnImportRowWhoseGenderReadsAsNeitherIsNamedAndNotStored) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const json rows = json::array({{{"name", "甲"}, {"gender", "女"}},
                                 {{"name", "乙"}, {"gender", "未知"}},
                                 {{"name", "丙"}, {"gender", ""}},
                                 {{"name", "丁"}, {"gender", "Frau"}},
                                 // No gender at all keeps the stored default, as for every caller.
                                 {{"name", "戊"}}});
  auto r = call("bulk_add_members", {{"members", rows}, {"matchmakerId", owner}, {"sheetRows", {4, 7, 9, 12, 13}}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["inserted"], 2);
  EXPECT_EQ(r.value["refused"], json::parse(R"([{"row":7,"message":"性别“未知”无法识别（应为男或女）"},
                                                {"row":9,"message":"性别“”无法识别（应为男或女）"},
                                                {"row":12,"message":"性别“Frau”无法识别（应为男或女）"}])"));
  EXPECT_EQ(stored_gender("甲"), "female");
  EXPECT_EQ(stored_gender("戊"), "male");
  EXPECT_EQ(*integer("SELECT COUNT(*) FROM members WHERE name IN ('乙', '丙', '丁')"), 0);
}

}  // namespace
}  // namespace corvalen
