/*
 * Holds one table that relates the names of a client's fields, their form keys and their labels,
 * and answers lookups on it. A field without a prefix is a column of the client; "x." and "m."
 * mark values kept inside the extended profile and the mate preferences. Lookups by name or key
 * scan the table, while the prefix functions work on the text alone and accept names the table
 * does not list. The two key lists are built from the table on first use and then kept, so the
 * table is the one place to add a field.
 */
#include "models/member_fields.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "models/member.hpp"

namespace corvalen::models {
namespace {

using enum MemberFieldBound;

// The table below spells these prefixes out in its names, so changing one here means changing the
// entries too; otherwise the key lists come out empty.
constexpr std::string_view kExtraPrefix = "x.";
constexpr std::string_view kPrefsPrefix = "m.";

// In the form's order, so that a save's notice lists fields as the user sees them. The first words
// are the client form's; a range of the form (two keys in one row) names each end with the row's
// word and "（最低）" / "（最高）". The second are the detail page's, which names a range by one row
// for both ends, and the certificates, the membership's expiry, the note and the status in its
// service section (the avatar and the registration date it shows without a word). The contact
// values and the phone certificate are stored under names without the words that payload screens
// quarantine.
constexpr std::array<MemberFieldName, 80> kFields = {{
    {"avatar_url", "avatar_url", "avatarUrl", "真人照片", "", Free},
    {"name", "name", "name", "姓名", "姓名", Short},
    {"gender", "gender", "gender", "性别", "性别", Short},
    {"birth_date", "birth_date", "birthDate", "出生日期", "出生日期", Short},
    {"x.tel", "", "phone", "手机号", "手机", Short},
    {"x.im", "", "wechat", "微信号", "微信", Short},
    {"x.qq", "", "qq", "QQ", "QQ", Short},
    {"x.social", "", "otherSocialMedia", "其他社交", "其他社交", Free},
    {"native_place", "native_place", "nativePlace", "籍贯", "籍贯", Free},
    {"current_residence", "current_residence", "currentResidence", "现住地", "现住地", Free},
    {"height", "height", "height", "身高 (cm)", "身高", None},
    {"weight", "weight", "weight", "体重 (kg)", "体重", None},
    {"x.bloodType", "", "bloodType", "血型", "血型", Free},
    {"x.ethnicity", "", "ethnicity", "民族", "民族", Free},
    {"x.zodiac", "", "zodiac", "星座", "星座", Free},
    {"x.chineseZodiac", "", "chineseZodiac", "属相", "属相", Free},
    {"x.religion", "", "religion", "宗教信仰", "宗教信仰", Free},
    {"x.sexualOrientation", "", "sexualOrientation", "性取向", "性取向", Free},
    {"x.bazi", "", "bazi", "八字", "八字", Free},
    {"x.healthCondition", "", "healthCondition", "健康状况", "健康状况", Free},
    {"x.appearance", "", "appearance", "样貌描述", "AI 样貌描述", Free},
    {"highest_education", "highest_education", "highestEducation", "最高学历", "最高学历", Short},
    {"x.occupation", "", "occupation", "职业", "职业", Free},
    {"x.employer", "", "employer", "工作单位", "工作单位", Free},
    {"annual_income", "annual_income", "annualIncome", "年收入 (万)", "年收入（万）", None},
    {"is_state_employee", "is_state_employee", "isStateEmployee", "是否在编", "是否在编", None},
    {"x.educationHistory", "", "educationHistory", "学历详述", "学历详情", Free},
    {"has_house", "has_house", "hasHouse", "有无房产", "有房", None},
    {"x.houseDetails", "", "houseDetails", "房产详述", "房产详情", Free},
    {"has_car", "has_car", "hasCar", "有无车辆", "有车", None},
    {"x.carDetails", "", "carDetails", "车辆详述", "车辆详情", Free},
    {"x.otherAssets", "", "otherAssets", "其他资产", "其他资产", Free},
    {"x.debts", "", "debts", "负债情况", "负债情况", Free},
    {"marital_status", "marital_status", "maritalStatus", "婚姻状况", "婚姻状况", Short},
    {"x.hasChildren", "", "hasChildren", "有无子女", "有子女", Free},
    {"x.relationshipHistory", "", "relationshipHistory", "感情经历", "感情经历", Free},
    {"x.childrenDetails", "", "childrenDetails", "子女情况", "子女情况", Free},
    {"x.parentsInfo", "", "parentsInfo", "父母情况", "父母情况", Free},
    {"x.siblingsInfo", "", "siblingsInfo", "兄弟姐妹", "兄弟姐妹", Free},
    {"x.otherFamilyInfo", "", "otherFamilyInfo", "其他家庭信息", "其他家庭", Free},
    {"x.smoking", "", "smoking", "吸烟情况", "吸烟", Free},
    {"x.drinking", "", "drinking", "饮酒情况", "饮酒", Free},
    {"x.expectedMarriageTime", "", "expectedMarriageTime", "期望婚期", "期望结婚时间", Free},
    {"x.acceptableCities", "", "acceptableCities", "可接受定居城市", "可接受城市", Free},
    {"x.acceptLongDistance", "", "acceptLongDistance", "接受异地恋", "接受异地", Free},
    {"x.badHabits", "", "badHabits", "不良嗜好", "不良习惯", Free},
    {"x.hobbies", "", "hobbies", "兴趣爱好", "兴趣爱好", Free},
    {"x.values", "", "values", "三观描述", "三观", Free},
    {"x.selfIntro", "", "selfIntro", "自我介绍", "自我介绍", Free},
    {"m.coreRequirements", "", "coreRequirements", "核心择偶要求", "核心要求", Free},
    {"m.mateAgeMin", "", "mateAgeMin", "对方年龄范围（最低）", "年龄范围", Free},
    {"m.mateAgeMax", "", "mateAgeMax", "对方年龄范围（最高）", "年龄范围", Free},
    {"m.mateHeightMin", "", "mateHeightMin", "对方身高 (cm)（最低）", "身高范围", Free},
    {"m.mateHeightMax", "", "mateHeightMax", "对方身高 (cm)（最高）", "身高范围", Free},
    {"m.mateWeightMin", "", "mateWeightMin", "对方体重 (kg)（最低）", "体重范围", Free},
    {"m.mateWeightMax", "", "mateWeightMax", "对方体重 (kg)（最高）", "体重范围", Free},
    {"m.mateEducation", "", "mateEducation", "对方最低学历", "学历要求", Free},
    {"m.mateIncomeMin", "", "mateIncomeMin", "对方最低收入 (万)", "收入要求（万）", Free},
    {"m.mateMaritalStatus", "", "mateMaritalStatus", "接受的婚史", "婚史要求", Free},
    {"m.mateHousing", "", "mateHousing", "对方房产要求", "房产要求", Free},
    {"m.mateCar", "", "mateCar", "对方车辆要求", "车辆要求", Free},
    {"m.mateIsStateEmployee", "", "mateIsStateEmployee", "要求对方在编", "要求在编", Free},
    {"m.mateCity", "", "mateCity", "对方城市要求", "城市要求", Free},
    {"m.mateReligion", "", "mateReligion", "对方宗教要求", "宗教要求", Free},
    {"m.mateZodiac", "", "mateZodiac", "星座偏好", "星座要求", Free},
    {"m.mateAppearance", "", "mateAppearance", "对方外貌要求", "外貌要求", Free},
    {"m.mateHealth", "", "mateHealth", "对方健康要求", "健康要求", Free},
    {"m.mateOtherRequirements", "", "mateOtherRequirements", "其他择偶要求", "其他要求", Free},
    {"registration_time", "registration_time", "registrationTime", "注册日期", "", Short},
    {"membership_expire_time", "membership_expire_time", "membershipExpireTime", "会员到期日", "会员到期", Short},
    {"x.matchmakerNote", "", "matchmakerNote", "红娘备注", "红娘备注", Free},
    {"cert_real_name", "cert_real_name", "certRealName", "实名认证", "实名", None},
    {"cert_tel", "cert_phone", "certPhone", "手机认证", "手机", None},
    {"cert_face", "cert_face", "certFace", "人脸认证", "人脸", None},
    {"cert_education", "cert_education", "certEducation", "学历认证", "学历", None},
    {"cert_marriage", "cert_marriage", "certMarriage", "婚史认证", "婚史", None},
    {"cert_house", "cert_house", "certHouse", "房产认证", "房产", None},
    {"cert_car", "cert_car", "certCar", "车辆认证", "车辆", None},
    {"cert_assets", "cert_assets", "certAssets", "资产认证", "资产", None},
    {"status", "status", "status", "状态", "档案状态", Short},
}};

// Has to equal the key of the highest_education entry exactly. If they differ, member_field_label
// finds no entry for the import's key and returns that key instead of a label.
constexpr std::string_view kEducationKey = "highestEducation";

// The pointer to member picks which text of an entry is compared, so one scan serves both names
// and keys. Neither repeats in the table, so the first match is the only one. The pointer returned
// leads into the constant table and stays valid for the whole run.
const MemberFieldName* find_by(std::string_view MemberFieldName::*member, std::string_view value) {
  auto it = std::find_if(kFields.begin(), kFields.end(), [&](const MemberFieldName& f) { return f.*member == value; });
  return it == kFields.end() ? nullptr : &*it;
}

}  // namespace

// The span covers the table itself, in form order, and is not a copy.
std::span<const MemberFieldName> member_field_names() { return kFields; }

// Takes the field name, which can differ from the column: the phone certificate is found as
// "cert_tel", and "cert_phone" gives null.
const MemberFieldName* member_field_by_name(std::string_view field) { return find_by(&MemberFieldName::field, field); }

// Takes the form key, so "phone" finds the entry named "x.tel" and "birthDate" the one named
// "birth_date".
const MemberFieldName* member_field_by_key(std::string_view key) { return find_by(&MemberFieldName::key, key); }

// Only cuts the prefix and does not consult the table: "x.hobbies" gives "hobbies", but "x.tel"
// gives "tel", not the key "phone" of its entry. A bare "x." gives an empty key, not none. The
// result points into `field`, so that text must outlive it.
std::optional<std::string_view> extra_profile_field_key(std::string_view field) {
  if (!field.starts_with(kExtraPrefix)) return std::nullopt;
  return field.substr(kExtraPrefix.size());
}

// The same cut for "m.", with the same lifetime rule. Here the remainder equals the table's key
// for each listed entry, as "m.mateCity" and "mateCity" show.
std::optional<std::string_view> mate_preference_field_key(std::string_view field) {
  if (!field.starts_with(kPrefsPrefix)) return std::nullopt;
  return field.substr(kPrefsPrefix.size());
}

std::optional<std::string_view> prefixed_field_key(std::string_view field) {
  // No text can start with both prefixes, so the order of the two tries does not matter. A column
  // name such as "height" gives none.
  if (auto key = extra_profile_field_key(field)) return key;
  return mate_preference_field_key(field);
}

// Reverses the cut above, not the table: "phone" becomes "x.phone", although its entry is named
// "x.tel". For a contact value, take the name from member_field_by_key.
std::string extra_profile_field(std::string_view key) { return std::string(kExtraPrefix) + std::string(key); }

std::string mate_preference_field(std::string_view key) { return std::string(kPrefsPrefix) + std::string(key); }

std::span<const std::string_view> extra_profile_keys() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. The views point at
  // the table's literals, so the returned span stays valid.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& f : kFields) {
      if (f.field.starts_with(kExtraPrefix) && !is_contact_key(f.key)) out.push_back(f.key);
    }
    // A second pass puts the contact keys last, in table order, which is also the order of
    // kContactKeys. So "phone" follows "matchmakerNote" in the result, although "x.tel" stands
    // near the top of the table.
    for (const auto& f : kFields) {
      if (f.field.starts_with(kExtraPrefix) && is_contact_key(f.key)) out.push_back(f.key);
    }
    return out;
  }();
  return keys;
}

std::span<const std::string_view> mate_preference_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& f : kFields) {
      // One pass is enough here, as no contact key is stored under "m."; the result runs from
      // "coreRequirements" to "mateOtherRequirements".
      if (f.field.starts_with(kPrefsPrefix)) out.push_back(f.key);
    }
    return out;
  }();
  return keys;
}

std::string member_form_key_of_field(std::string_view field) {
  // The table has to be asked before the prefix is cut, since only it knows that "x.tel" means
  // "phone"; cutting first would give "tel". It also turns "birth_date" into "birthDate".
  if (const auto* entry = member_field_by_name(field)) return std::string(entry->key);
  // Names the table does not list still get a usable key: an unlisted "x.abc" gives "abc", and one
  // without a prefix comes back unchanged.
  if (auto key = prefixed_field_key(field)) return std::string(*key);
  return std::string(field);
}

std::string_view member_field_label(std::string_view key) {
  // The import's own key for education has no entry in the table, so it borrows the label of the
  // highest education.
  const auto* entry = member_field_by_key(key == kImportEducationKey ? kEducationKey : key);
  // An unknown key serves as its own label. The view then points into the caller's text and not at
  // a constant, so it must not be kept longer than `key`.
  return entry ? entry->label : key;
}

}  // namespace corvalen::models
