/*
 * Pins the JSON form of a member record in both directions. serialize_member writes the fields in
 * a fixed order, and member_from_json reads a parsed object or a positional array, returning
 * either the record or an error message. member_from_json_text starts from raw text, since a
 * parsed object no longer shows that a key was repeated. The same readers are also handed to Args,
 * which turns their message into an ArgsError naming the argument and the command.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "models/member.hpp"

namespace corvalen::models {
namespace {

using nlohmann::json;

// Many fields get values that differ from their defaults, such as revision 3 and is_masked true,
// so a field lost in writing or reading makes the comparison fail.
Member full_member() {
  Member m;
  m.id = 42;
  m.matchmaker_id = 7;
  m.client_uid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.name = "王某某";
  m.gender = "male";
  m.birth_date = "1990-05-01";
  m.height = 175;
  m.weight = 70;
  m.highest_education = "本科";
  m.annual_income = 30;
  m.marital_status = "未婚";
  m.has_house = true;
  m.has_car = false;
  m.native_place = "成都";
  m.current_residence = "上海";
  m.registration_time = "2025-01-01 09:00:00";
  m.membership_expire_time = "2026-01-01";
  // The raw string holds literal backslashes, not a real newline. Writing it as a JSON string
  // escapes each quote and backslash once more, which the field order test checks.
  m.extra_profile = R"({"phone":"abc","note":"a\"b\\c\n"})";
  m.mate_preferences = R"({"mateAgeMin":25})";
  m.cert_real_name = true;
  m.cert_face = true;
  m.status = "服务中";
  m.created_at = "2025-01-01 09:00:00";
  m.updated_at = "2025-01-02 10:00:00";
  m.sensitive_revision = 3;
  m.is_masked = true;
  return m;
}

TEST(MemberJson, WrittenRecordReadsBackEqualInAllFields) {
  Member m = full_member();
  std::string text = serialize_member(m);
  auto back = member_from_json(json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);

  // With only the required fields set, the optional ones are written as null and have to come back
  // as unset.
  Member bare;
  bare.id = 1;
  bare.name = "x";
  bare.gender = "female";
  auto bare_back = member_from_json(json::parse(serialize_member(bare)));
  ASSERT_TRUE(bare_back.has_value());
  EXPECT_EQ(*bare_back, bare);
}

TEST(MemberJson, WriterEmitsAllKeysInFieldOrderCompactAndUtf8) {
  Member m;
  m.id = 5;
  m.name = "欧阳某";
  m.gender = "female";
  std::string text = serialize_member(m);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"id":5,"matchmakerId":null,"clientUid":null,"name":"欧阳某","gender":"female",)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"("isMasked":false})"), std::string::npos);
  // This holds only because no value in this record contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto parsed = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(parsed.size(), 34u);
  const std::vector<std::string> expected_keys = {
      "id", "matchmakerId", "clientUid", "name", "gender", "birthDate", "height", "weight", "highestEducation",
      "annualIncome", "maritalStatus", "hasHouse", "hasCar", "isStateEmployee", "nativePlace", "currentResidence",
      "registrationTime", "membershipExpireTime", "extraProfile", "matePreferences", "certRealName", "certEducation",
      "certMarriage", "certHouse", "certCar", "certAssets", "certPhone", "certFace", "status", "createdAt",
      "updatedAt", "avatarUrl", "sensitiveRevision", "isMasked"};
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, expected_keys);

  // The JSON texts travel as strings, not nested objects; quotes and controls are escaped.
  Member f = full_member();
  std::string ft = serialize_member(f);
  EXPECT_NE(ft.find(R"("extraProfile":"{\"phone\":\"abc\",\"note\":\"a\\\"b\\\\c\\n\"}")"), std::string::npos) << ft;
}

// Only id, name and gender are required. Other absent keys take the record's defaults, so status
// and created_at become empty strings without an error.
TEST(MemberJson, MinimalObjectTakesDefaults) {
  auto m = member_from_json(json::parse(R"({"id":1,"name":"n","gender":"male"})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  Member expected;
  expected.id = 1;
  expected.name = "n";
  expected.gender = "male";
  EXPECT_EQ(*m, expected);
  EXPECT_EQ(m->status, "");
  EXPECT_EQ(m->created_at, "");
  EXPECT_EQ(m->sensitive_revision, 0);
}

struct ReadCase {
  const char* name;
  const char* input;
  const char* error;  // nullptr: the read succeeds
};

class MemberJsonErrors : public ::testing::TestWithParam<ReadCase> {};

// The input is parsed first, so every case here is valid JSON and the message comes from the
// record reader.
TEST_P(MemberJsonErrors, ObjectAndValueFormsFailWithTheReaderMessage) {
  const auto& c = GetParam();
  auto m = member_from_json(json::parse(c.input));
  if (c.error == nullptr) {
    // error() may be called only when there is no value, hence the condition inside the message.
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  } else {
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

// Null is accepted for optional fields such as height and hasCar, but not for name or the certCar
// flag. 1e3 is a whole number yet counts as floating point, and 9223372036854775808 is one above
// the 64-bit maximum. A type error wins over missing fields, because those are looked for only
// after the given ones are read. The case names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberJsonErrors,
    ::testing::Values(
        ReadCase{"empty", "{}", "missing field `id`"},
        ReadCase{"no_name", R"({"id":1,"gender":"male"})", "missing field `name`"},
        ReadCase{"no_gender", R"({"id":1,"name":"a"})", "missing field `gender`"},
        ReadCase{"float_height", R"({"id":1,"name":"a","gender":"male","height":170.5})",
                 "invalid type: floating point `170.5`, expected i64"},
        ReadCase{"string_height", R"({"id":1,"name":"a","gender":"male","height":"170"})",
                 "invalid type: string \"170\", expected i64"},
        ReadCase{"null_height", R"({"id":1,"name":"a","gender":"male","height":null})", nullptr},
        ReadCase{"exponent_id", R"({"id":1e3,"name":"a","gender":"male"})",
                 "invalid type: floating point `1000.0`, expected i64"},
        ReadCase{"id_above_i64", R"({"id":9223372036854775808,"name":"a","gender":"male"})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"id_i64_min", R"({"id":-9223372036854775808,"name":"a","gender":"male"})", nullptr},
        ReadCase{"null_cert", R"({"id":1,"name":"a","gender":"male","certCar":null})",
                 "invalid type: null, expected a boolean"},
        ReadCase{"null_has_car", R"({"id":1,"name":"a","gender":"male","hasCar":null})", nullptr},
        ReadCase{"int_flag", R"({"id":1,"name":"a","gender":"male","hasCar":1})",
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{"nested_profile", R"({"id":1,"name":"a","gender":"male","extraProfile":{"phone":"1"}})",
                 "invalid type: map, expected a string"},
        ReadCase{"null_name", R"({"id":1,"name":null,"gender":"male"})", "invalid type: null, expected a string"},
        ReadCase{"type_error_before_missing", R"({"height":"x"})", "invalid type: string \"x\", expected i64"},
        ReadCase{"string_value", R"("abc")", "invalid type: string \"abc\", expected struct Member"},
        ReadCase{"number_value", "5", "invalid type: integer `5`, expected struct Member"},
        ReadCase{"null_value", "null", "invalid type: null, expected struct Member"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys must match exactly, so neither client_uid nor ClientUid fills the field, and unknown keys
// are skipped whatever their value.
TEST(MemberJson, UnknownAndMisspelledKeysAreSkipped) {
  auto m = member_from_json(
      json::parse(R"({"id":1,"name":"a","gender":"male","client_uid":"x","ClientUid":"y","extra":[1,{}]})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_FALSE(m->client_uid.has_value());

  auto p = member_from_json(json::parse(R"({"id":1,"name":"a","gender":"male","extraProfile":"{\"phone\":\"1\"}"})"));
  ASSERT_TRUE(p.has_value());
  // The profile is kept as the text inside the string and is not parsed into an object.
  EXPECT_EQ(p->extra_profile, R"({"phone":"1"})");
}

TEST(MemberJson, DuplicateKeyInTextFailsAtTheSecondOccurrence) {
  // json::parse would keep a single name without complaint, so the repetition can be detected only
  // while reading the text.
  auto d = member_from_json_text(R"({"id":1,"name":"a","gender":"male","name":"b"})");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "duplicate field `name`");

  // An earlier type error is reported first; keys are taken in document order.
  auto t = member_from_json_text(R"({"height":"1","id":1,"id":2})");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "invalid type: string \"1\", expected i64");

  // Unknown keys may repeat, and duplicates inside nested values do not count.
  auto ok = member_from_json_text(R"({"id":1,"x":1,"x":2,"name":"a","gender":"male","y":{"id":1,"id":2}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->name, "a");

  // All five elements have fitting types, so only the length is wrong.
  auto arr = member_from_json_text(R"([1,null,null,"a","male"])");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error(), "invalid length 5, expected struct Member with 34 elements");

  // Text that breaks off yields an error result; no parse exception reaches the caller.
  EXPECT_FALSE(member_from_json_text(R"({"id":1,)").has_value());
}

// Builds an array of the first n values. n may be at most 35: the record has 34 fields, and the
// last value belongs to none of them, which allows one array that is too long.
json positional(std::size_t n) {
  // Values that fit each field's type in field order.
  const json values = json::parse(R"([7, 3, "uid", "名字", "female", "1990-01-01", 170, 60, "本科", 20, "未婚",
      true, false, true, "成都", "上海", "2025-01-01", "2026-01-01", "{}", "{}",
      true, true, true, true, true, true, true, true, "服务中", "2025-01-01 00:00:00", "2025-01-02 00:00:00",
      "a.png", 9, true, 1])");
  json a = json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(values[i]);
  return a;
}

TEST(MemberJson, PositionalFormLengths) {
  struct Case {
    std::size_t length;
    const char* error;
  };
  // Up to 19 elements the error names the actual length. Lengths 20 and 31 both report 31, because
  // elements 21 to 31 may be absent and take defaults, while the 32nd, avatar_url, may not. With
  // 32 elements the read succeeds and the last two fields take their defaults. The object form
  // differs here, as it accepts a missing avatarUrl.
  const Case cases[] = {
      {0, "invalid length 0, expected struct Member with 34 elements"},
      {19, "invalid length 19, expected struct Member with 34 elements"},
      {20, "invalid length 31, expected struct Member with 34 elements"},
      {31, "invalid length 31, expected struct Member with 34 elements"},
      {32, nullptr},
      {34, nullptr},
      {35, "invalid length 35, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto m = member_from_json(positional(c.length));
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
    } else {
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(m->id, 7);
      EXPECT_EQ(m->avatar_url, "a.png");
    }
  }
  auto m32 = member_from_json(positional(32));
  ASSERT_TRUE(m32.has_value());
  EXPECT_EQ(m32->sensitive_revision, 0);
  EXPECT_FALSE(m32->is_masked);

  auto m34 = member_from_json(positional(34));
  // With all 34 elements present the last two are taken from the array, so the defaults seen at 32
  // are not forced on longer input.
  ASSERT_TRUE(m34.has_value());
  EXPECT_EQ(m34->sensitive_revision, 9);
  EXPECT_TRUE(m34->is_masked);

  // A wrong element type fails before the length is looked at.
  json bad = positional(3);
  // Three elements would also be too short, but the wrong type at the third is met first.
  bad[2] = 5;
  auto b = member_from_json(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "invalid type: integer `5`, expected a string");
}

// The initiator lacks a name and the second candidate has a fractional height. Both must surface
// as ArgsError, with the reader's message after the argument and command names.
TEST(MemberJson, CommandArgumentsRejectWithTheReaderMessage) {
  const json payload = json::parse(R"({"initiator":{"id":1,"gender":"male"},"candidates":[{"id":2,"name":"b",
      "gender":"female"},{"id":3,"name":"c","gender":"male","height":170.5}],"single":{"id":4,"name":"d","gender":"male"}})");
  Args args("batch_ai_scoring", payload, false);
  try {
    args.required_with("initiator", member_from_json);
    // Reached only if nothing was thrown, so a reader that accepts the bad record cannot pass
    // unnoticed.
    FAIL() << "a record without name was accepted";
  } catch (const ArgsError& e) {
    EXPECT_STREQ(e.what(), "invalid args `initiator` for command `batch_ai_scoring`: missing field `name`");
  }
  try {
    // One bad record rejects the whole list, even though the first candidate is valid, and the
    // message does not say which entry failed.
    args.required_with("candidates", members_from_json);
    FAIL() << "a candidate with a fractional height was accepted";
  } catch (const ArgsError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `candidates` for command `batch_ai_scoring`: invalid type: floating point `170.5`, "
                 "expected i64");
  }
  auto one = members_from_json(json::array({payload["single"]}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->at(0).name, "d");
  // A single object is not treated as a list of one; the caller has to wrap it in an array.
  EXPECT_EQ(members_from_json(payload["single"]).error(), "invalid type: map, expected a sequence");
}

TEST(MemberJson, ListItemAndStatsJson) {
  MemberListItem item;
  item.id = 3;
  item.name = "a";
  item.gender = "male";
  auto j = member_list_item_to_json(item);
  // The record's 34 members less the three checked below, plus folderIds, make 32.
  EXPECT_EQ(j.size(), 32u);
  EXPECT_FALSE(j.contains("extraProfile"));
  EXPECT_FALSE(j.contains("matePreferences"));
  EXPECT_FALSE(j.contains("sensitiveRevision"));
  EXPECT_EQ(j["folderIds"], nlohmann::ordered_json::array());
  // back() is the last member written, so folderIds has to close the object, as an empty array
  // when there are no folders.
  EXPECT_EQ(j.back(), nlohmann::ordered_json::array());
  // Given out of alphabetical order to show that the ids are written as stored and not sorted.
  item.folder_ids = {"B", "A"};
  EXPECT_EQ(json_reader::dump_compact(member_list_item_to_json(item)["folderIds"]), R"(["B","A"])");

  EXPECT_EQ(json_reader::dump_compact(active_client_stats_to_json({12, 3})), R"({"totalCount":12,"activeCount":3})");
}

}  // namespace
}  // namespace corvalen::models
