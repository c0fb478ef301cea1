// The two JSON texts a member write stores beside the plain columns: the extended profile (36 keys,
// the four contact values last, still in plain text here: the write passes the object to
// encrypt_sensitive_fields before storing it) and the mate preferences (19 keys). Each builder
// copies the input's value for every key of its list, null where the input has none, and nothing
// else. Pure; thread-safe.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen {

inline constexpr std::array<std::string_view, 36> kExtraProfileKeys = {
    "appearance", "healthCondition", "ethnicity", "bloodType", "zodiac", "chineseZodiac", "religion",
    "sexualOrientation", "bazi", "educationHistory", "occupation", "employer", "houseDetails", "carDetails",
    "otherAssets", "debts", "relationshipHistory", "hasChildren", "childrenDetails", "parentsInfo", "siblingsInfo",
    "otherFamilyInfo", "selfIntro", "values", "hobbies", "smoking", "drinking", "badHabits",
    "expectedMarriageTime", "acceptableCities", "acceptLongDistance", "matchmakerNote", "phone", "wechat", "qq",
    "otherSocialMedia",
};

inline constexpr std::array<std::string_view, 19> kMatePreferenceKeys = {
    "mateAgeMin", "mateAgeMax", "mateHeightMin", "mateHeightMax", "mateWeightMin", "mateWeightMax",
    "mateMaritalStatus", "mateEducation", "mateIncomeMin", "mateHousing", "mateCar", "mateIsStateEmployee",
    "mateAppearance", "mateHealth", "mateReligion", "mateZodiac", "mateCity", "coreRequirements",
    "mateOtherRequirements",
};

// The extended profile of a member input (any JSON value; a non-object gives all nulls).
nlohmann::json build_extra_profile(const nlohmann::json& input);
// The mate preferences of a member input.
nlohmann::json build_mate_preferences(const nlohmann::json& input);

}  // namespace corvalen
