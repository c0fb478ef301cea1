// The table of a client's fields names every key a member save writes once, under one stored name,
// and the names and keys the sync and the save read from it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/crm/filters.hpp"
#include "commands/crm/form_edits.hpp"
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
  EXPECT_EQ(extra, std::set<std::string>(kExtraProfileKeys.begin(), kExtraProfileKeys.end()));
  EXPECT_EQ(prefs, std::set<std::string>(kMatePreferenceKeys.begin(), kMatePreferenceKeys.end()));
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

}  // namespace
}  // namespace corvalen
