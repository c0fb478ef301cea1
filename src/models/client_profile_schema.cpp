/*
 * Supplies one JSON Schema document, kept as text inside the program, through a single accessor.
 * The text lives in an unnamed namespace, so other code reaches it through that function and can't
 * change it. Nothing is parsed or checked here: a slip in the JSON still compiles and shows up
 * when something reads the text as a schema. The wording of the enum lists matters as much as the
 * structure, because a value must match one of the listed texts exactly.
 */
#include "models/client_profile_schema.hpp"

namespace corvalen::models {
namespace {

// With no "required" list, {} satisfies the schema, while "additionalProperties": false refuses a
// misspelled key. The enum lists repeat null because "enum" is checked apart from "type"; without
// it null would fail. The raw string keeps both backslashes of \\d, which JSON then reads as \d.
// That pattern checks shape alone: "1990-1-5" fails, "1990-13-45" passes. Bounds are inclusive and
// each field is judged by itself, so mateAgeMin 40 with mateAgeMax 30 passes. mateMaritalStatus
// takes null, one label or up to four; its labels appear twice there and once in maritalStatus, so
// change all three together.
constexpr std::string_view kSchema = R"SCHEMA(
{
  "type": "object",
  "properties": {
    "name": {"type": ["string", "null"], "maxLength": 50},
    "gender": {"type": ["string", "null"], "enum": ["male", "female", null]},
    "birthDate": {"type": ["string", "null"], "pattern": "^\\d{4}-\\d{2}-\\d{2}$"},
    "phone": {"type": ["string", "null"], "maxLength": 20},
    "wechat": {"type": ["string", "null"], "maxLength": 50},
    "qq": {"type": ["string", "null"], "maxLength": 20},
    "otherSocialMedia": {"type": ["string", "null"], "maxLength": 200},
    "nativePlace": {"type": ["string", "null"], "maxLength": 100},
    "currentResidence": {"type": ["string", "null"], "maxLength": 100},
    "height": {"type": ["number", "null"], "minimum": 100, "maximum": 250},
    "weight": {"type": ["number", "null"], "minimum": 30, "maximum": 200},
    "appearance": {"type": ["string", "null"], "maxLength": 500},
    "healthCondition": {"type": ["string", "null"], "maxLength": 200},
    "ethnicity": {"type": ["string", "null"], "maxLength": 20},
    "bloodType": {"type": ["string", "null"], "enum": ["A", "B", "AB", "O", null]},
    "zodiac": {"type": ["string", "null"], "maxLength": 20},
    "chineseZodiac": {"type": ["string", "null"], "maxLength": 10},
    "religion": {"type": ["string", "null"], "maxLength": 50},
    "sexualOrientation": {"type": ["string", "null"], "maxLength": 50},
    "bazi": {"type": ["string", "null"], "maxLength": 100},
    "highestEducation": {"type": ["string", "null"], "enum": ["高中", "大专", "本科", "硕士", "博士", null]},
    "educationHistory": {"type": ["string", "null"], "maxLength": 500},
    "occupation": {"type": ["string", "null"], "maxLength": 100},
    "employer": {"type": ["string", "null"], "maxLength": 200},
    "isStateEmployee": {"type": ["boolean", "null"]},
    "annualIncome": {"type": ["number", "null"], "minimum": 0, "maximum": 100000},
    "hasHouse": {"type": ["boolean", "null"]},
    "houseDetails": {"type": ["string", "null"], "maxLength": 500},
    "hasCar": {"type": ["boolean", "null"]},
    "carDetails": {"type": ["string", "null"], "maxLength": 500},
    "otherAssets": {"type": ["string", "null"], "maxLength": 500},
    "debts": {"type": ["string", "null"], "maxLength": 500},
    "maritalStatus": {"type": ["string", "null"], "enum": ["未婚", "离异", "丧偶", "无情感经历", null]},
    "relationshipHistory": {"type": ["string", "null"], "maxLength": 1000},
    "hasChildren": {"type": ["boolean", "null"]},
    "childrenDetails": {"type": ["string", "null"], "maxLength": 500},
    "parentsInfo": {"type": ["string", "null"], "maxLength": 500},
    "siblingsInfo": {"type": ["string", "null"], "maxLength": 500},
    "otherFamilyInfo": {"type": ["string", "null"], "maxLength": 500},
    "selfIntro": {"type": ["string", "null"], "maxLength": 2000},
    "values": {"type": ["string", "null"], "maxLength": 500},
    "hobbies": {"type": ["string", "null"], "maxLength": 500},
    "smoking": {"type": ["string", "null"], "enum": ["不吸烟", "偶尔", "吸烟", null]},
    "drinking": {"type": ["string", "null"], "enum": ["不喝酒", "偶尔", "喝酒", null]},
    "badHabits": {"type": ["string", "null"], "maxLength": 500},
    "expectedMarriageTime": {"type": ["string", "null"], "maxLength": 100},
    "acceptableCities": {"type": ["string", "null"], "maxLength": 500},
    "acceptLongDistance": {"type": ["boolean", "null"]},
    "mateAgeMin": {"type": ["integer", "null"], "minimum": 18, "maximum": 100},
    "mateAgeMax": {"type": ["integer", "null"], "minimum": 18, "maximum": 100},
    "mateHeightMin": {"type": ["number", "null"], "minimum": 100, "maximum": 250},
    "mateHeightMax": {"type": ["number", "null"], "minimum": 100, "maximum": 250},
    "mateWeightMin": {"type": ["number", "null"], "minimum": 30, "maximum": 200},
    "mateWeightMax": {"type": ["number", "null"], "minimum": 30, "maximum": 200},
    "mateMaritalStatus": {"anyOf": [{"type": "null"}, {"type": "string", "enum": ["未婚", "离异", "丧偶", "无情感经历"]}, {"type": "array", "maxItems": 4, "items": {"type": "string", "enum": ["未婚", "离异", "丧偶", "无情感经历"]}}]},
    "mateEducation": {"type": ["string", "null"], "enum": ["高中", "大专", "本科", "硕士", "博士", null]},
    "mateIncomeMin": {"type": ["number", "null"], "minimum": 0, "maximum": 100000},
    "mateHousing": {"type": ["string", "null"], "enum": ["要求有房", "无房可谈", "不要求", null]},
    "mateCar": {"type": ["string", "null"], "enum": ["要求有车", "无车可谈", "不要求", null]},
    "mateIsStateEmployee": {"type": ["boolean", "null"]},
    "mateAppearance": {"type": ["string", "null"], "maxLength": 500},
    "mateHealth": {"type": ["string", "null"], "maxLength": 200},
    "mateReligion": {"type": ["string", "null"], "maxLength": 100},
    "mateZodiac": {"type": ["string", "null"], "maxLength": 100},
    "mateCity": {"type": ["string", "null"], "maxLength": 200},
    "coreRequirements": {"type": ["string", "null"], "maxLength": 1000},
    "mateOtherRequirements": {"type": ["string", "null"], "maxLength": 1000}
  },
  "additionalProperties": false
}
)SCHEMA";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so callers may keep it
// without copying and no call order matters. The text begins and ends with a line break from the
// raw string; a JSON parser skips both, but code that looks at the first character finds a line
// break and not the opening brace.
std::string_view client_profile_schema_text() { return kSchema; }

}  // namespace corvalen::models
