/*
 * Holds the JSON readers to a nesting limit of 512 levels, to the values nlohmann's own parser
 * builds, and to exact notes on repeated members. Two small builders produce text of a chosen
 * depth, which the tests feed to the strict, ordered, top-level-entry and stored-text readers.
 * Strict reading fails beyond the limit with a typed error, while stored-text reading keeps the
 * document and puts null where it became too deep.
 */
#include "utils/json_text.hpp"

#include <gtest/gtest.h>

namespace corvalen::json_text {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// The innermost {} counts as a level, so objects(3) is {"k":{"k":{}}}. The depth must be at least
// 1, because depth - 1 would wrap around at 0.
std::string objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += R"({"k":)";
  return s + "{}" + std::string(depth - 1, '}');
}

TEST(JsonText, NestingIsReadToTheLimitAndRefusedBeyondIt) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  const Case cases[] = {
      {arrays(512), false},
      {arrays(513), true},
      {objects(512), false},
      {objects(513), true},
      {R"({"a":[{"b":)" + arrays(509) + "}]}", false},  // 3 containers, then 509
      {R"({"a":[{"b":)" + arrays(510) + "}]}", true},
      {std::string(2'000'000, '['), true},  // refused where it passes the limit, before the end
      {[] {  // wide, not deep
         // Every inner array closes before the next opens, so the depth stays at 2 across 100,001
         // siblings. A counter that missed the closing brackets would refuse this text.
         std::string s = "[";
         for (int i = 0; i < 100'000; ++i) s += "[1],";
         return s + "[]]";
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto plain = parse(c.text);
    auto ordered = parse_ordered(c.text);
    auto entries = parse_top_level_entries(c.text);
    if (!c.too_deep) {
      EXPECT_TRUE(plain) << c.text.substr(0, 30) << ": " << plain.error().message;
      EXPECT_TRUE(ordered);
      EXPECT_TRUE(entries);
      continue;
    }
    // A reader that wrongly succeeded gives a null pointer here, so the assertion below stops the
    // test before the error is read.
    for (const ParseError* e : {plain ? nullptr : &plain.error(), ordered ? nullptr : &ordered.error(),
                                entries ? nullptr : &entries.error()}) {
      ASSERT_NE(e, nullptr) << c.text.substr(0, 30);
      EXPECT_EQ(e->kind, ParseFailure::TooDeep);
      EXPECT_EQ(e->message, "nested deeper than 512 levels");
    }
  }
  // A reader may ask for less.
  auto shallow = parse("[[1]]", ParseOptions{.max_depth = 1});
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().message, "nested deeper than 1 levels");
  EXPECT_TRUE(parse_or_discarded(arrays(513)).is_discarded());
  EXPECT_TRUE(parse_ordered_or_discarded(arrays(513)).is_discarded());
}

TEST(JsonText, AStoredTextPastTheLimitIsReadWithItsDeepestPartsAsNull) {
  // Members after each deep part, such as "z", show that reading goes on once the excess has been
  // dropped.
  const std::string text = R"({"a":1,"deep":)" + arrays(600) + R"(,"b":[{"c":)" + objects(700) + "}],\"z\":true}";
  auto v = parse_stored_or_discarded(text);
  ASSERT_FALSE(v.is_discarded());
  EXPECT_EQ(v["a"], 1);
  EXPECT_EQ(v["z"], true);
  const nlohmann::json* d = &v["deep"];
  std::size_t depth = 2;  // the root object, then "deep"
  // The arrays at levels 2 to 512 survive, so the walk takes 511 steps and ends on the null at
  // 513. The empty check keeps [0] from reading past the end of an array.
  while (d->is_array() && !d->empty()) {
    d = &(*d)[0];
    ++depth;
  }
  EXPECT_TRUE(d->is_null());
  EXPECT_EQ(depth, 513u);  // the container that would have opened at 513 is the null
  EXPECT_TRUE(parse(v.dump()));  // what is kept reads again within the limit
  EXPECT_TRUE(parse_stored_or_discarded("{not json").is_discarded());
}

TEST(JsonText, ASyntaxErrorGivesTheParsersMessage) {
  // Besides broken syntax, this covers empty input, a second value after the first, and a number
  // too large for a double; all count as Syntax.
  for (std::string_view text : {"", "{", "[1,]", R"({"a" 1})", "1 2", "1e999999"}) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind, ParseFailure::Syntax) << text;
    EXPECT_TRUE(v.error().message.starts_with("[json.exception.")) << v.error().message;
  }
}

TEST(JsonText, ValuesAreBuiltAsTheOrdinaryParserBuildsThem) {
  const std::string text =
      R"({"z":1,"a":[true,null,-5,18446744073709551615,1.5,"文"],"m":{"y":{},"x":[]},"z":2,"e":[[],[{}]]})";
  auto plain = parse(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, nlohmann::json::parse(text));
  auto ordered = parse_ordered(text);
  ASSERT_TRUE(ordered);
  // Comparing the dumped text makes member order count.
  EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());  // first place, last value
  EXPECT_EQ(ordered->dump(), R"({"z":2,"a":[true,null,-5,18446744073709551615,1.5,"文"],"m":{"y":{},"x":[]},"e":[[],[{}]]})");

  auto entries = parse_top_level_entries(text);
  ASSERT_TRUE(entries);
  ASSERT_TRUE(entries->root_is_object);
  ASSERT_EQ(entries->entries.size(), 5u);
  // Both "z" members stay as separate entries, at 0 and 3, where the other readers keep only the
  // last value.
  EXPECT_EQ(entries->entries[0], (std::pair<std::string, nlohmann::json>("z", 1)));
  EXPECT_EQ(entries->entries[3], (std::pair<std::string, nlohmann::json>("z", 2)));
  auto scalar = parse_top_level_entries("[1]");
  ASSERT_TRUE(scalar);
  EXPECT_FALSE(scalar->root_is_object);
  EXPECT_EQ(scalar->root, nlohmann::json::array({1}));
}

TEST(JsonText, EachObjectNamingAMemberTwiceIsNotedWithWhereItLies) {
  std::vector<DuplicateMember> notes;
  auto v = parse(R"({"a":1,"b":{"c":[5,{"d":1,"d":2,"d":3,"e":0,"e":1}],"c":0},"a":2})",
                 ParseOptions{.duplicates = &notes});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  // The later "c" replaces the array that held the repeated "d", yet the note about that object
  // remains.
  EXPECT_EQ((*v)["b"]["c"], 0);
  ASSERT_EQ(notes.size(), 3u);  // once per object, in document order
  EXPECT_EQ(notes[0].path, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(notes[0].positions, (std::vector<std::size_t>{1}));
  // The root is level 1, "b" 2, the array "c" 3 and the object inside it 4. Its position is 1
  // because the 5 comes first, and only "d" is named although "e" repeats too.
  EXPECT_EQ(notes[0].depth, 4u);
  EXPECT_EQ(notes[0].key, "d");
  EXPECT_EQ(notes[1].path, (std::vector<std::string>{"b"}));
  EXPECT_EQ(notes[1].key, "c");
  EXPECT_EQ(notes[1].depth, 2u);
  EXPECT_TRUE(notes[2].path.empty());
  EXPECT_EQ(notes[2].key, "a");

  // Deep under repeated objects, a note keeps the first steps only.
  notes.clear();
  std::string deep;
  // Each round opens an object and an array, so 200 rounds make 400 levels and the object with the
  // repeated "x" is level 401. The depth is reported in full while both step lists are cut.
  for (int i = 0; i < 200; ++i) deep += R"({"k":[)";
  deep += R"({"x":1,"x":2})";
  for (int i = 0; i < 200; ++i) deep += "]}";
  ASSERT_TRUE(parse(deep, ParseOptions{.duplicates = &notes}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].depth, 401u);
  EXPECT_EQ(notes[0].path.size(), DuplicateMember::kNotedSteps);
  EXPECT_EQ(notes[0].positions.size(), DuplicateMember::kNotedSteps);
}

}  // namespace
}  // namespace corvalen::json_text
