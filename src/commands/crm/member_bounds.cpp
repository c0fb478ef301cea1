#include "commands/crm/member_bounds.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "commands/crm/filters.hpp"
#include "commands/text_bounds.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

// The keys of a member input that the write stores in columns of their own ("education" is the
// import's other name for the education; the extended profile and the mate preferences hold the
// keys of commands/crm/filters).
constexpr std::array<std::string_view, 12> kColumnKeys = {
    "name", "gender", "birthDate", "highestEducation", "education", "maritalStatus", "nativePlace",
    "currentResidence", "registrationTime", "membershipExpireTime", "status", "avatarUrl",
};

// The fields bounded by kMemberShortTextChars; every other one by kMemberFreeTextChars.
constexpr std::array<std::string_view, 12> kShortKeys = {
    "name",   "gender", "birthDate", "highestEducation", "education", "maritalStatus", "registrationTime",
    "membershipExpireTime", "status", "phone", "wechat", "qq",
};

struct Label {
  std::string_view key, label;
};
// The form's word for each stored field, as the page labels it.
constexpr Label kLabels[] = {
    {"name", "姓名"},
    {"gender", "性别"},
    {"birthDate", "出生日期"},
    {"highestEducation", "学历"},
    {"education", "学历"},
    {"maritalStatus", "婚姻状况"},
    {"nativePlace", "籍贯"},
    {"currentResidence", "现住地"},
    {"registrationTime", "登记时间"},
    {"membershipExpireTime", "会员到期"},
    {"status", "状态"},
    {"avatarUrl", "头像"},
    {"appearance", "外貌"},
    {"healthCondition", "健康状况"},
    {"ethnicity", "民族"},
    {"bloodType", "血型"},
    {"zodiac", "星座"},
    {"chineseZodiac", "生肖"},
    {"religion", "宗教信仰"},
    {"sexualOrientation", "性取向"},
    {"bazi", "八字"},
    {"educationHistory", "教育经历"},
    {"occupation", "职业"},
    {"employer", "工作单位"},
    {"houseDetails", "房产详情"},
    {"carDetails", "车辆详情"},
    {"otherAssets", "其他资产"},
    {"debts", "负债"},
    {"relationshipHistory", "感情经历"},
    {"hasChildren", "有无子女"},
    {"childrenDetails", "子女详情"},
    {"parentsInfo", "父母情况"},
    {"siblingsInfo", "兄弟姐妹"},
    {"otherFamilyInfo", "其他家庭信息"},
    {"selfIntro", "自我介绍"},
    {"values", "价值观"},
    {"hobbies", "兴趣爱好"},
    {"smoking", "吸烟"},
    {"drinking", "饮酒"},
    {"badHabits", "不良嗜好"},
    {"expectedMarriageTime", "期望婚期"},
    {"acceptableCities", "可接受城市"},
    {"acceptLongDistance", "接受异地"},
    {"matchmakerNote", "红娘备注"},
    {"phone", "手机号"},
    {"wechat", "微信号"},
    {"qq", "QQ号"},
    {"otherSocialMedia", "其他社交账号"},
    {"mateAgeMin", "择偶年龄下限"},
    {"mateAgeMax", "择偶年龄上限"},
    {"mateHeightMin", "择偶身高下限"},
    {"mateHeightMax", "择偶身高上限"},
    {"mateWeightMin", "择偶体重下限"},
    {"mateWeightMax", "择偶体重上限"},
    {"mateMaritalStatus", "择偶婚姻状况"},
    {"mateEducation", "择偶学历"},
    {"mateIncomeMin", "择偶收入下限"},
    {"mateHousing", "择偶住房要求"},
    {"mateCar", "择偶车辆要求"},
    {"mateIsStateEmployee", "择偶体制内"},
    {"mateAppearance", "择偶外貌"},
    {"mateHealth", "择偶健康"},
    {"mateReligion", "择偶宗教"},
    {"mateZodiac", "择偶星座"},
    {"mateCity", "择偶城市"},
    {"coreRequirements", "核心择偶要求"},
    {"mateOtherRequirements", "其他择偶要求"},
};

std::string_view label_of(std::string_view key) {
  for (const auto& l : kLabels) {
    if (l.key == key) return l.label;
  }
  return key;
}

// What a value holds: its characters, and the entries of the lists and objects in it (a member's
// key counts as characters too). An entry is a value that is no list or object, or an empty one:
// a list inside a list counts by its own entries, so that a deep chain of lists (as a record
// stored at the nesting limit holds) is one entry, and many short lists are many. Stops counting
// once either is past its bound.
struct Measure {
  std::size_t chars = 0;
  std::size_t entries = 0;
};

void measure(const nlohmann::json& value, Measure& m, std::size_t max_chars, bool in_list) {
  if (m.chars > max_chars || m.entries > kMemberListEntries) return;
  const bool container = value.is_array() || value.is_object();
  if (in_list && (!container || value.empty())) ++m.entries;
  if (value.is_string()) {
    m.chars += text::char_count(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const auto& item : value) measure(item, m, max_chars, true);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      m.chars += text::char_count(key);
      measure(item, m, max_chars, true);
    }
  }
}

std::optional<AppError> field_refusal(const nlohmann::json& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const bool is_short = std::find(kShortKeys.begin(), kShortKeys.end(), key) != kShortKeys.end();
  const std::size_t max_chars = is_short ? kMemberShortTextChars : kMemberFreeTextChars;
  Measure m;
  measure(*it, m, max_chars, false);
  if (m.entries > kMemberListEntries) return text_bounds::too_many_entries(label_of(key), kMemberListEntries);
  if (m.chars > max_chars) return text_bounds::too_long(label_of(key), max_chars);
  return std::nullopt;
}

}  // namespace

std::optional<AppError> member_input_refusal(const nlohmann::json& data, const nlohmann::json* stored) {
  if (!data.is_object()) return std::nullopt;
  auto unchanged = [&](std::string_view key) {
    if (stored == nullptr || !stored->is_object()) return false;
    auto was = stored->find(key);
    return was != stored->end() && *was == data.at(key);
  };
  for (const auto& keys : {std::span<const std::string_view>(kColumnKeys), std::span<const std::string_view>(kExtraProfileKeys),
                           std::span<const std::string_view>(kMatePreferenceKeys)}) {
    for (std::string_view key : keys) {
      auto refusal = field_refusal(data, key);
      if (refusal && !unchanged(key)) return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace corvalen
