/*
 * Pins down what a matchmaker may see of a member who belongs to somebody else. Two basic
 * functions mask a name and a contact value. One masking path works on a Member with its profile
 * as stored JSON text, the other on a finished JSON view. Both compare the member's owner with the
 * viewer, leave the owner's own view readable and report whether masking took place.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/masking.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

TEST(MaskClientName, SurnameAndFormOfAddress) {
  struct Case {
    const char* name;
    const char* gender;
    const char* masked;
  };
  // A known two-character surname such as 欧阳 or 司马 is kept whole; otherwise the first character
  // alone is shown, even when it is a blank. Gender is matched exactly, so "Male" gets the neutral
  // form, and an empty name gives the same text for either gender.
  const Case cases[] = {
      {"王某某", "male", "王先生"},   {"欧阳某", "female", "欧阳女士"}, {"欧", "female", "欧女士"},
      {"司马", "male", "司马先生"},   {"马司", "male", "马先生"},       {"Lee", "female", "L女士"},
      {"Lee", "unknown", "L客户"},    {"Lee", "", "L客户"},             {"", "male", "神秘客户"},
      {"", "", "神秘客户"},           {" 王", "male", " 先生"},         {"诸葛亮", "Male", "诸葛客户"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_client_name(c.name, c.gender), c.masked) << c.name << "/" << c.gender;
  }
}

TEST(MaskContactValue, NeverShowsTheWholeValue) {
  struct Case {
    const char* value;
    const char* masked;
  };
  // Length is counted in characters, not bytes. Up to six are hidden entirely, seven to ten keep
  // two at each end, and from eleven on the first three and last four remain. The four stars do
  // not vary, so they do not tell the length.
  const Case cases[] = {
      {"", "***"},
      {"123456", "***"},
      {"1234567", "12****67"},
      {"微信号abcdefg", "微信****fg"},
      {"13812345678", "138****5678"},
      {"+8613812345678", "+86****5678"},
      {"一二三四五六", "***"},
      {"一二三四五六七八九十一", "一二三****八九十一"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_contact_value(c.value), c.masked) << c.value;
}

models::Member member_of(std::optional<std::int64_t> owner, std::optional<std::string> profile) {
  models::Member m;
  m.id = 1;
  m.matchmaker_id = owner;
  m.name = "欧阳某";
  m.gender = "female";
  m.extra_profile = std::move(profile);
  return m;
}

TEST(MaskProfileJson, MasksOnlyForAnotherViewer) {
  const std::string profile =
      R"({"phone":"13812345678","wechat":"wx_abcdef","qq":"","otherSocialMedia":12345,"hobbies":"跑步"})";
  auto unviewed = member_of(7, profile);
  // The flag is set beforehand to show that a call without a viewer clears it and leaves the rest
  // as it was.
  unviewed.is_masked = true;
  mask_profile_json(unviewed, std::nullopt);
  EXPECT_EQ(unviewed, member_of(7, profile));

  auto own = member_of(7, profile);
  mask_profile_json(own, 7);
  EXPECT_EQ(own, member_of(7, profile));

  // The phone is shown in part, but wechat is replaced entirely although its nine characters would
  // allow a partial mask. Empty values stay empty, and a number in a contact field is hidden like
  // a text.
  auto other = member_of(7, profile);
  mask_profile_json(other, 8);
  EXPECT_TRUE(other.is_masked);
  EXPECT_EQ(other.name, "欧阳女士");
  EXPECT_EQ(json::parse(*other.extra_profile),
            json::parse(R"({"phone":"138****5678","wechat":"***","qq":"","otherSocialMedia":"***","hobbies":"跑步"})"));

  // A member without an owner is nobody's own, so each viewer gets the masked form.
  auto ownerless = member_of(std::nullopt, std::nullopt);
  ownerless.name = "";
  mask_profile_json(ownerless, 7);
  EXPECT_TRUE(ownerless.is_masked);
  EXPECT_EQ(ownerless.name, "神秘客户");
  EXPECT_FALSE(ownerless.extra_profile.has_value());

  auto broken = member_of(7, "{not json");
  mask_profile_json(broken, 8);
  EXPECT_TRUE(broken.is_masked);
  EXPECT_EQ(broken.name, "欧阳女士");
  EXPECT_EQ(broken.extra_profile, "{not json");

  // A profile stored before nesting was bounded: its owner reads it as stored; for another viewer
  // its contacts are masked and its part past the limit reads as null.
  const std::string deep = R"({"phone":"13812345678","x":[)" + std::string(600, '[') + std::string(600, ']') + "]}";
  auto deep_own = member_of(7, deep);
  mask_profile_json(deep_own, 7);
  EXPECT_EQ(deep_own.extra_profile, deep);
  auto deep_other = member_of(7, deep);
  mask_profile_json(deep_other, 8);
  EXPECT_TRUE(deep_other.is_masked);
  // The outer object is one level and the 511 arrays bring it to 512; what lay deeper is replaced
  // by null.
  const std::string kept = std::string(511, '[') + "null" + std::string(511, ']');
  EXPECT_EQ(deep_other.extra_profile, R"({"phone":"138****5678","x":)" + kept + "}");
}

TEST(MaskMemberView, RestrictedViewsOfOthersAreMasked) {
  const json view = json::parse(
      R"({"name":"王某某","gender":"male","phone":"1234567","wechat":12345,"qq":null,"otherSocialMedia":"x","note":"n"})");

  json open = view;
  // An unrestricted view of another's member is not masked, but the isMasked key is still added,
  // with false.
  EXPECT_FALSE(mask_member_view(open, 8, false, 7));
  json expected_open = view;
  expected_open["isMasked"] = false;
  EXPECT_EQ(open, expected_open);

  json own = view;
  EXPECT_FALSE(mask_member_view(own, 7, true, 7));
  EXPECT_EQ(own, expected_open);

  json other = view;
  EXPECT_TRUE(mask_member_view(other, 8, true, 7));
  EXPECT_EQ(other, json::parse(R"({"name":"王先生","gender":"male","phone":"12****67","wechat":"***","qq":null,
      "otherSocialMedia":"***","note":"n","isMasked":true})"));

  // A missing gender gives the neutral form, and the empty phone is left empty.
  json no_gender = json::parse(R"({"name":"王某某","phone":""})");
  EXPECT_TRUE(mask_member_view(no_gender, std::nullopt, true, 7));
  EXPECT_EQ(no_gender, json::parse(R"({"name":"王客户","phone":"","isMasked":true})"));

  json empty_name = json::parse(R"({"name":"","gender":"female"})");
  mask_member_view(empty_name, 8, true, 7);
  // An empty name stays empty here, while mask_profile_json puts 神秘客户 in its place.
  EXPECT_EQ(empty_name["name"], "");

  // An array has no place for the isMasked key: the result is still true, but the value is
  // unchanged.
  json not_object = json::array({1});
  EXPECT_TRUE(mask_member_view(not_object, 8, true, 7));
  EXPECT_EQ(not_object, json::array({1}));
}

}  // namespace
}  // namespace corvalen
