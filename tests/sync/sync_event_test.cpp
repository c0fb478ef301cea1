// The plaintext sync event: constructors, the compact writer and the validating parser.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "sync/sync_event.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::sync {
namespace {

TEST(SyncEvent, NewEventHasVersion4IdUtcTimestampAndClockZero) {
  SyncEvent a = new_sync_event("member_updated", {{"b", 1}}, 7);
  SyncEvent b = new_sync_event("member_updated", {{"b", 1}}, 7);
  EXPECT_EQ(a.lamport_clock, 0);
  EXPECT_EQ(a.sender_id, 7);
  // The third group must start with 4 (the UUID version) and the fourth with 8, 9, a or b (the
  // variant); upper-case hex digits would fail the match.
  EXPECT_TRUE(std::regex_match(a.event_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.event_id;
  EXPECT_NE(a.event_id, b.event_id);
  EXPECT_TRUE(a.timestamp.ends_with("+00:00")) << a.timestamp;
  EXPECT_TRUE(timefmt::parse_rfc3339(a.timestamp)) << a.timestamp;
  // An id handed in by the caller is kept exactly as given and need not look like a UUID.
  EXPECT_EQ(new_member_created_event(nullptr, 7, "c1-bf3@42").event_id, "c1-bf3@42");
  EXPECT_EQ(new_member_created_event(nullptr, 7, "x").event_type, "member_created");
}

// The fraction takes the shortest width of 0, 3, 6 or 9 digits that loses nothing, padded with
// zeros: 120 ms gives .120, while 123456700 ns does not fit in six digits and becomes .123456700.
TEST(SyncEvent, TimestampFractionHasThreeSixOrNineDigitsOrNone) {
  using namespace std::chrono;
  auto base = sys_seconds{seconds{1741064767}};  // 2025-03-04T05:06:07
  EXPECT_EQ(timefmt::rfc3339_utc(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(timefmt::rfc3339_utc(base + milliseconds{120}), "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(timefmt::rfc3339_utc(base + microseconds{123456}), "2025-03-04T05:06:07.123456+00:00");
  EXPECT_EQ(timefmt::rfc3339_utc(base + nanoseconds{123456700}), "2025-03-04T05:06:07.123456700+00:00");
}

TEST(SyncEvent, WriterIsCompactInFieldOrderWithSortedPayloadKeys) {
  // The envelope keys keep a fixed order that is not alphabetical, whereas the payload's keys come
  // out sorted at each depth: b, a goes in and a, b comes out, with c before d inside a.
  SyncEvent e{"member_created", "id-1", 5, "2025-03-04T05:06:07+00:00", -3,
              nlohmann::json{{"b", "x y"}, {"a", {{"d", 1}, {"c", nullptr}}}}};
  EXPECT_EQ(*serialize_sync_event(e),
            R"({"event_type":"member_created","event_id":"id-1","lamport_clock":5,)"
            R"("timestamp":"2025-03-04T05:06:07+00:00","sender_id":-3,"data":{"a":{"c":null,"d":1},"b":"x y"}})");
  // The byte 0xff never occurs in UTF-8, so the JSON library cannot dump this string; the writer
  // has to hand that back as an error value and not let an exception through.
  e.data = "bad \xff utf-8";
  auto failed = serialize_sync_event(e);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("序列化失败: ")) << failed.error();
}

TEST(SyncEvent, WrittenEventsParseBackEqual) {
  for (std::string_view type : kSyncEventTypes) {
    SyncEvent e = new_sync_event(type, {{"name", "王小明"}, {"n", 3}}, 42);
    // A clock other than the constructor's 0 shows that the parser reads the field back.
    e.lamport_clock = 9;
    auto parsed = parse_sync_event(*serialize_sync_event(e));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, e);
  }
}

TEST(SyncEvent, ParserRefusesInTableOrder) {
  // Leaves out lamport_clock and sender_id and ends in a comma, so each case can append its own
  // values for them.
  const std::string ok_head = R"("event_type":"member_created","event_id":"e","timestamp":"t",)";
  struct Case {
    std::string text;
    // Compared as a prefix, because the JSON library's own detail follows "JSON parse failed: ".
    // Among the clock cases, 9223372036854775808 is one past the int64 maximum, and 1.0 and 1e2
    // are refused as floating-point numbers despite their whole values.
    std::string error;
  } cases[] = {
      {"{", "JSON parse failed: "},
      // a number past the double range is the parser's out-of-range failure, not a crash
      {"[1e999]", "JSON parse failed: "},
      {"[1,2]", "Missing or invalid event_type"},
      {R"({"event_type":1})", "Missing or invalid event_type"},
      {R"({"event_type":"member_created","event_id":5})", "Missing or invalid event_id"},
      {"{" + ok_head + R"("lamport_clock":9223372036854775808,"sender_id":1})", "Missing or invalid lamport_clock"},
      {"{" + ok_head + R"("lamport_clock":1.0,"sender_id":1})", "Missing or invalid lamport_clock"},
      {"{" + ok_head + R"("lamport_clock":1e2,"sender_id":1})", "Missing or invalid lamport_clock"},
      {R"({"event_type":"member_created","event_id":"e","lamport_clock":1,"timestamp":7,"sender_id":1})",
       "Missing or invalid timestamp"},
      // presence checks come before the type check
      {R"({"event_type":"nope","event_id":"e","lamport_clock":1,"timestamp":"t"})", "Missing or invalid sender_id"},
      {R"({"event_type":"member_created ","event_id":"e","lamport_clock":1,"timestamp":"t","sender_id":1})",
       "Invalid event_type: member_created "},
      {"{" + ok_head + R"("lamport_clock":-1,"sender_id":1})", "Invalid lamport_clock: -1"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps a line logged by an earlier case with the same message from
    // satisfying this one.
    log::Capture capture;
    auto parsed = parse_sync_event(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.text << " -> " << parsed.error();
    EXPECT_TRUE(capture.contains("[ERROR] [Security] " + c.error)) << c.text;
  }
}

// Clock 0 is the lowest value accepted, the unknown key "extra" is ignored, and the timestamp "t"
// passes because the parser does not check its format.
TEST(SyncEvent, ParserFillsAbsentDataWithNullAndAcceptsNegativeSender) {
  auto parsed = parse_sync_event(
      R"({"event_type":"key_rotation","event_id":"e","lamport_clock":0,"timestamp":"t","sender_id":-5,"extra":1})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->data.is_null());
  EXPECT_EQ(parsed->sender_id, -5);
}

}  // namespace
}  // namespace corvalen::sync
