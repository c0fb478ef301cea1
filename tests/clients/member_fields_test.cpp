// The table of a client's fields names every key a member save writes once, under one stored name,
// and the names and keys the sync and the save read from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "commands/crm/form_edits.hpp"
#include "models/member.hpp"
#include "models/member_fields.hpp"
#include "sync/member_versions.hpp"

namespace corvalen {
namespace {

TEST(MemberFields, EveryStoredKeyHasOneEntryWithItsNameKeyAndWord) {
  std::set<std::string> names, keys, extra, prefs;
  int columns = 0;
  for (const auto& f : models::member_field_names()) {
    EXPECT_TRUE(names.emplace(f.field).second) << f.field;
    EXPECT_TRUE(keys.emplace(f.key).second) << f.key;
    EXPECT_FALSE(f.label.empty()) << f.field;
    if (!f.column.empty()) ++columns;
    else if (f.field.starts_with("x.")) extra.emplace(f.key);
    else if (f.field.starts_with("m.")) prefs.emplace(f.key);
    else ADD_FAILURE() << f.field << " has neither a column nor a prefix";
  }
  EXPECT_EQ(columns, 25);
  // The two texts a write stores hold the prefixed fields' keys, the extended profile's contact
  // values last (the member bounds look at them in that order).
  const auto extra_keys = models::extra_profile_keys();
  const auto pref_keys = models::mate_preference_keys();
  EXPECT_EQ(extra, std::set<std::string>(extra_keys.begin(), extra_keys.end()));
  EXPECT_EQ(prefs, std::set<std::string>(pref_keys.begin(), pref_keys.end()));
  ASSERT_EQ(extra_keys.size(), 36U);
  EXPECT_EQ(pref_keys.size(), 19U);
  EXPECT_TRUE(std::equal(models::kContactKeys.begin(), models::kContactKeys.end(), extra_keys.end() - 4));
  EXPECT_EQ(member_form_keys().size(), names.size());

  struct Case {
    const char* field;
    const char* key;
    const char* column;  // the payload column; "" for the fields of the two texts
    const char* contact;  // the contact value it stands for; "" for none
  };
  const Case cases[] = {
      {"birth_date", "birthDate", "birth_date", ""}, {"cert_tel", "certPhone", "cert_phone", ""},
      {"x.tel", "phone", "", "phone"},               {"x.im", "wechat", "", "wechat"},
      {"x.social", "otherSocialMedia", "", "otherSocialMedia"}, {"m.mateCity", "mateCity", "", ""},
      {"x.shoeSize", "shoeSize", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(models::member_form_key_of_field(c.field), c.key);
    EXPECT_EQ(sync::member_field_column(c.field), c.column);
    EXPECT_EQ(std::string(sync::contact_key_of_field(c.field).value_or("")), c.contact);
  }
  EXPECT_EQ(models::member_field_label("education"), "最高学历");
  EXPECT_EQ(models::member_field_label("isStateEmployee"), "是否在编");
  EXPECT_EQ(models::member_field_label("shoeSize"), "shoeSize");
}

// Each page keeps its own word for a field; the prefix rule reads and writes both texts' names.
TEST(MemberFields, DetailWordsBoundsAndPrefixes) {
  struct Case {
    const char* key;
    const char* label;
    const char* detail;
    models::MemberFieldBound bound;
  };
  using enum models::MemberFieldBound;
  const Case cases[] = {
      {"educationHistory", "学历详述", "学历详情", Free}, {"hasHouse", "有无房产", "有房", None},
      {"phone", "手机号", "手机", Short},                 {"mateAgeMax", "对方年龄范围（最高）", "年龄范围", Free},
      {"certPhone", "手机认证", "手机", None},            {"registrationTime", "注册日期", "", Short},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto* entry = models::member_field_by_key(c.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->label, c.label);
    EXPECT_EQ(entry->detail_label, c.detail);
    EXPECT_EQ(entry->bound, c.bound);
  }
  EXPECT_EQ(models::extra_profile_field("bloodType"), "x.bloodType");
  EXPECT_EQ(models::mate_preference_field("mateCity"), "m.mateCity");
  EXPECT_EQ(models::extra_profile_field_key("x.bloodType").value_or("-"), "bloodType");
  EXPECT_FALSE(models::extra_profile_field_key("m.mateCity"));
  EXPECT_EQ(models::mate_preference_field_key("m.mateCity").value_or("-"), "mateCity");
  EXPECT_FALSE(models::mate_preference_field_key("birth_date"));
}

}  // namespace
}  // namespace corvalen
