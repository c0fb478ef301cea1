#include "models/member_fields.hpp"

#include <algorithm>
#include <array>

namespace corvalen::models {
namespace {

constexpr std::string_view kExtraPrefix = "x.";
constexpr std::string_view kPrefsPrefix = "m.";

// In the form's order, so that a save's notice lists fields as the user sees them. The words are
// the client form's; a range of the form (two keys in one row) names each end with the row's word
// and "（最低）" / "（最高）". The contact values and the phone certificate are stored under names
// without the words that payload screens quarantine.
constexpr std::array<MemberFieldName, 80> kFields = {{
    {"avatar_url", "avatar_url", "avatarUrl", "真人照片"},
    {"name", "name", "name", "姓名"},
    {"gender", "gender", "gender", "性别"},
    {"birth_date", "birth_date", "birthDate", "出生日期"},
    {"x.tel", "", "phone", "手机号"},
    {"x.im", "", "wechat", "微信号"},
    {"x.qq", "", "qq", "QQ"},
    {"x.social", "", "otherSocialMedia", "其他社交"},
    {"native_place", "native_place", "nativePlace", "籍贯"},
    {"current_residence", "current_residence", "currentResidence", "现住地"},
    {"height", "height", "height", "身高 (cm)"},
    {"weight", "weight", "weight", "体重 (kg)"},
    {"x.bloodType", "", "bloodType", "血型"},
    {"x.ethnicity", "", "ethnicity", "民族"},
    {"x.zodiac", "", "zodiac", "星座"},
    {"x.chineseZodiac", "", "chineseZodiac", "属相"},
    {"x.religion", "", "religion", "宗教信仰"},
    {"x.sexualOrientation", "", "sexualOrientation", "性取向"},
    {"x.bazi", "", "bazi", "八字"},
    {"x.healthCondition", "", "healthCondition", "健康状况"},
    {"x.appearance", "", "appearance", "样貌描述"},
    {"highest_education", "highest_education", "highestEducation", "最高学历"},
    {"x.occupation", "", "occupation", "职业"},
    {"x.employer", "", "employer", "工作单位"},
    {"annual_income", "annual_income", "annualIncome", "年收入 (万)"},
    {"is_state_employee", "is_state_employee", "isStateEmployee", "是否在编"},
    {"x.educationHistory", "", "educationHistory", "学历详述"},
    {"has_house", "has_house", "hasHouse", "有无房产"},
    {"x.houseDetails", "", "houseDetails", "房产详述"},
    {"has_car", "has_car", "hasCar", "有无车辆"},
    {"x.carDetails", "", "carDetails", "车辆详述"},
    {"x.otherAssets", "", "otherAssets", "其他资产"},
    {"x.debts", "", "debts", "负债情况"},
    {"marital_status", "marital_status", "maritalStatus", "婚姻状况"},
    {"x.hasChildren", "", "hasChildren", "有无子女"},
    {"x.relationshipHistory", "", "relationshipHistory", "感情经历"},
    {"x.childrenDetails", "", "childrenDetails", "子女情况"},
    {"x.parentsInfo", "", "parentsInfo", "父母情况"},
    {"x.siblingsInfo", "", "siblingsInfo", "兄弟姐妹"},
    {"x.otherFamilyInfo", "", "otherFamilyInfo", "其他家庭信息"},
    {"x.smoking", "", "smoking", "吸烟情况"},
    {"x.drinking", "", "drinking", "饮酒情况"},
    {"x.expectedMarriageTime", "", "expectedMarriageTime", "期望婚期"},
    {"x.acceptableCities", "", "acceptableCities", "可接受定居城市"},
    {"x.acceptLongDistance", "", "acceptLongDistance", "接受异地恋"},
    {"x.badHabits", "", "badHabits", "不良嗜好"},
    {"x.hobbies", "", "hobbies", "兴趣爱好"},
    {"x.values", "", "values", "三观描述"},
    {"x.selfIntro", "", "selfIntro", "自我介绍"},
    {"m.coreRequirements", "", "coreRequirements", "核心择偶要求"},
    {"m.mateAgeMin", "", "mateAgeMin", "对方年龄范围（最低）"},
    {"m.mateAgeMax", "", "mateAgeMax", "对方年龄范围（最高）"},
    {"m.mateHeightMin", "", "mateHeightMin", "对方身高 (cm)（最低）"},
    {"m.mateHeightMax", "", "mateHeightMax", "对方身高 (cm)（最高）"},
    {"m.mateWeightMin", "", "mateWeightMin", "对方体重 (kg)（最低）"},
    {"m.mateWeightMax", "", "mateWeightMax", "对方体重 (kg)（最高）"},
    {"m.mateEducation", "", "mateEducation", "对方最低学历"},
    {"m.mateIncomeMin", "", "mateIncomeMin", "对方最低收入 (万)"},
    {"m.mateMaritalStatus", "", "mateMaritalStatus", "接受的婚史"},
    {"m.mateHousing", "", "mateHousing", "对方房产要求"},
    {"m.mateCar", "", "mateCar", "对方车辆要求"},
    {"m.mateIsStateEmployee", "", "mateIsStateEmployee", "要求对方在编"},
    {"m.mateCity", "", "mateCity", "对方城市要求"},
    {"m.mateReligion", "", "mateReligion", "对方宗教要求"},
    {"m.mateZodiac", "", "mateZodiac", "星座偏好"},
    {"m.mateAppearance", "", "mateAppearance", "对方外貌要求"},
    {"m.mateHealth", "", "mateHealth", "对方健康要求"},
    {"m.mateOtherRequirements", "", "mateOtherRequirements", "其他择偶要求"},
    {"registration_time", "registration_time", "registrationTime", "注册日期"},
    {"membership_expire_time", "membership_expire_time", "membershipExpireTime", "会员到期日"},
    {"x.matchmakerNote", "", "matchmakerNote", "红娘备注"},
    {"cert_real_name", "cert_real_name", "certRealName", "实名认证"},
    {"cert_tel", "cert_phone", "certPhone", "手机认证"},
    {"cert_face", "cert_face", "certFace", "人脸认证"},
    {"cert_education", "cert_education", "certEducation", "学历认证"},
    {"cert_marriage", "cert_marriage", "certMarriage", "婚史认证"},
    {"cert_house", "cert_house", "certHouse", "房产认证"},
    {"cert_car", "cert_car", "certCar", "车辆认证"},
    {"cert_assets", "cert_assets", "certAssets", "资产认证"},
    {"status", "status", "status", "状态"},
}};

// The import's other name of a form key.
constexpr std::string_view kImportEducationKey = "education";
constexpr std::string_view kEducationKey = "highestEducation";

const MemberFieldName* find_by(std::string_view MemberFieldName::*member, std::string_view value) {
  auto it = std::find_if(kFields.begin(), kFields.end(), [&](const MemberFieldName& f) { return f.*member == value; });
  return it == kFields.end() ? nullptr : &*it;
}

}  // namespace

std::span<const MemberFieldName> member_field_names() { return kFields; }

const MemberFieldName* member_field_by_name(std::string_view field) { return find_by(&MemberFieldName::field, field); }

const MemberFieldName* member_field_by_key(std::string_view key) { return find_by(&MemberFieldName::key, key); }

std::optional<std::string_view> prefixed_field_key(std::string_view field) {
  for (std::string_view prefix : {kExtraPrefix, kPrefsPrefix}) {
    if (field.starts_with(prefix)) return field.substr(prefix.size());
  }
  return std::nullopt;
}

std::string member_form_key_of_field(std::string_view field) {
  if (const auto* entry = member_field_by_name(field)) return std::string(entry->key);
  if (auto key = prefixed_field_key(field)) return std::string(*key);
  return std::string(field);
}

std::string_view member_field_label(std::string_view key) {
  const auto* entry = member_field_by_key(key == kImportEducationKey ? kEducationKey : key);
  return entry ? entry->label : key;
}

}  // namespace corvalen::models
