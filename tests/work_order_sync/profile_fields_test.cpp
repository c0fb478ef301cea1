// The whitelisted client profile of work-order payloads: PROFILE_FIELDS and the writer that walks it.
#include <gtest/gtest.h>

#include "sync/work_order_payload.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

// Holds the list of profile keys and the JSON writer to the same seven names, so a key added on
// one side alone fails here. One test writes a full snapshot through the list, compares it with
// to_json and reads it back; the other hands the writer a list of its own.
TEST(ProfileFields, TheListAndTheWriterCoverTheSameSevenKeys) {
  EXPECT_EQ(std::vector<std::string_view>(sync::PROFILE_FIELDS.begin(), sync::PROFILE_FIELDS.end()),
            (std::vector<std::string_view>{"name", "gender", "birth_date", "annual_income", "highest_education",
                                           "height", "avatar_url"}));
  // A negative income and an empty avatar_url count as values and must come out unchanged; an
  // unset field becomes null instead.
  const sync::ProfileSnapshot full{.name = "林晓雨", .gender = "female", .birth_date = "1992-03-01",
                                   .annual_income = -3, .highest_education = "硕士", .height = 165,
                                   .avatar_url = ""};
  auto written = sync::write_profile_fields(full, sync::PROFILE_FIELDS);
  ASSERT_TRUE(written) << written.error().to_string();
  // json sorts object keys, so this text cannot show the order of the list.
  EXPECT_EQ(written->dump(),
            R"({"annual_income":-3,"avatar_url":"","birth_date":"1992-03-01","gender":"female","height":165,)"
            R"("highest_education":"硕士","name":"林晓雨"})");
  EXPECT_EQ(full.to_json(), *written);
  EXPECT_EQ(sync::profile_snapshot_from_json(full.to_json()), full);
  EXPECT_EQ(sync::ProfileSnapshot{}.to_json().dump(),
            R"({"annual_income":null,"avatar_url":null,"birth_date":null,"gender":null,"height":null,)"
            R"("highest_education":null,"name":null})");
}

TEST(ProfileFields, AKeyTheWriterDoesNotKnowIsAnInternalError) {
  // "name" is known and set, so the failure can come from "phone" alone.
  constexpr std::array<std::string_view, 2> keys = {"name", "phone"};
  auto written = sync::write_profile_fields({.name = "林晓雨"}, keys);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), AppError::internal("PROFILE_FIELDS 里的键没有在 to_json 里落地: phone"));
}

}  // namespace
}  // namespace corvalen::test
