// The payload budget with its attachment trimming, and the backfill event ids.
#include <gtest/gtest.h>

#include "sync/payload_budget.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

// Measures the serialized form, since that is the size the budget is compared with. The result is
// dereferenced unchecked, so the event must be serializable.
std::size_t size_of(const SyncEvent& e) { return serialize_sync_event(e)->size(); }

// An event whose JSON form is exactly `target` bytes, padded through data.pad.
SyncEvent event_of_size(std::size_t target, nlohmann::json data = nlohmann::json::object()) {
  SyncEvent e = new_sync_event("member_updated", std::move(data), 1);
  // The empty pad goes in before measuring, so its key and quotes are already part of the base.
  // Each 'x' then adds exactly one byte because JSON doesn't escape it. The target must be at
  // least the base size, or the unsigned subtraction wraps.
  e.data["pad"] = "";
  std::size_t base = size_of(e);
  e.data["pad"] = std::string(target - base, 'x');
  return e;
}

nlohmann::json attachment(std::size_t thumb_bytes) {
  return {{"uid", "a"}, {"thumbnail", std::string(thumb_bytes, 't')}};
}

TEST(PayloadBudget, EventAtTheBudgetIsUntouchedAndOneByteMoreIsTrimmed) {
  SyncEvent at = event_of_size(kPayloadBudget);
  // Pins the helper's exactness; if it were a byte off, the boundary checked below would not be
  // the real one.
  ASSERT_EQ(size_of(at), kPayloadBudget);
  log::Capture capture;
  EXPECT_EQ(trim_event_attachments(at), (TrimResult{0, 0, false}));
  EXPECT_TRUE(capture.lines().empty());

  // With only the pad to blame there is nothing to trim, so both counts stay 0 and the last field
  // reports that the event is still over.
  SyncEvent over = event_of_size(kPayloadBudget + 1);  // no attachments member at all
  EXPECT_EQ(trim_event_attachments(over), (TrimResult{0, 0, true}));
  EXPECT_TRUE(capture.contains("载荷超预算，裁剪缩略图 0 张、附件条目 0 条；裁剪后仍超预算，本条事件可能被云端拒绝"));
}

TEST(PayloadBudget, ThumbnailsGoFromTheLastEntryThenWholeEntries) {
  nlohmann::json data;
  data["attachments"] = nlohmann::json::array({attachment(1000), attachment(1000), attachment(1000)});
  SyncEvent e = event_of_size(kPayloadBudget + 500, data);
  log::Capture capture;
  // The event is 500 bytes over and one thumbnail frees more than 1000, so dropping the last one
  // is enough and no entry is lost.
  EXPECT_EQ(trim_event_attachments(e), (TrimResult{1, 0, false}));
  auto& list = e.data["attachments"];
  EXPECT_TRUE(list[0].contains("thumbnail"));
  EXPECT_TRUE(list[1].contains("thumbnail"));
  EXPECT_FALSE(list[2].contains("thumbnail"));
  EXPECT_TRUE(capture.contains(fmt::format("[Sync] 事件 {} 载荷超预算，裁剪缩略图 1 张、附件条目 0 条", e.event_id)));
  EXPECT_FALSE(capture.contains("仍超预算"));

  // Too big even without every thumbnail: entries go from the end until it fits.
  nlohmann::json big;
  big["attachments"] = nlohmann::json::array({attachment(10), "not an object", attachment(10)});
  big["attachments"][1] = std::string(400, 'e');
  SyncEvent e2 = event_of_size(kPayloadBudget + 300, big);
  // In compact JSON each thumbnail member takes 25 bytes, so removing both leaves the event 250
  // over. The last entry with its comma frees 12 more, and only dropping the 400-character string
  // brings it under. That string has no thumbnail, so it counts only as an entry.
  EXPECT_EQ(trim_event_attachments(e2), (TrimResult{2, 2, false}));
  EXPECT_EQ(e2.data["attachments"], nlohmann::json::array({{{"uid", "a"}}}));

  // Never fits: attachments end empty and the result says so; other members stay.
  SyncEvent e3 = event_of_size(kPayloadBudget + 5000, {{"attachments", {attachment(10)}}});
  // The thumbnail and its entry free only a few dozen of the 5000 excess bytes, so both are
  // removed and the event still doesn't fit.
  EXPECT_EQ(trim_event_attachments(e3), (TrimResult{1, 1, true}));
  EXPECT_EQ(e3.data["attachments"], nlohmann::json::array());
  EXPECT_EQ(e3.data["pad"].get<std::string>().size() > 0, true);
}

TEST(BackfillIds, MemberEventIdCarriesUidGenerationAndReceiver) {
  // The 7 doesn't show up in the id; only the uid, the version and the receiver 42 do.
  EXPECT_EQ(backfill_member_event_id({{"client_uid", "c1"}, {"backfill_version", 3}}, 7, 42).event_id, "c1-bf3@42");
  EXPECT_EQ(backfill_member_event_id({{"client_uid", "c1"}, {"backfill_version", -2}}, 7, 42).event_id, "c1-bf-2@42");
  // An empty uid, a floating-point version and a missing version each rule out the derived id. The
  // event then gets a 36-character id, the length of a UUID's text, and keeps its type and
  // payload.
  for (const nlohmann::json& payload :
       {nlohmann::json{{"client_uid", ""}, {"backfill_version", 3}}, nlohmann::json{{"client_uid", "c1"}, {"backfill_version", 3.0}},
        nlohmann::json{{"client_uid", "c1"}}}) {
    SyncEvent e = backfill_member_event_id(payload, 7, 42);
    EXPECT_EQ(e.event_id.size(), 36u) << payload.dump();
    EXPECT_EQ(e.event_type, "member_created");
    EXPECT_EQ(e.data, payload);
  }
}

TEST(BackfillIds, ParserAcceptsBothFormsAtAnyOccurrenceOfTheMark) {
  struct Case {
    std::string_view id;
    bool expected;
  } cases[] = {
      {"c1-bf3@42", true},
      // a uid that itself holds "-bf": a later occurrence is the mark
      {"3f2a9c1e-bf07-4c1d-9a2b-1c2d3e4f5a6b-bf3@42", true},
      {"3f2a9c1e-bf07-4c1d-9a2b-1c2d3e4f5a6b", false},
      {"wo:5-bf2@9", true},
      {"c1-bf@42", false},
      {"c1-bfx@42", false},
      {"c1-bf3@", false},
      {"c1-bf3", false},
      {"backfill-v2-17-x", true},
      {"backfill-2-17-x", true},
      {"backfill-v2-17-x-pv2", true},
      {"backfill-v-17-x", false},
      {"backfill-2-17", false},
      {"backfill-2-17-", false},
      {"uplink-backfill-2-17-x", false},
      // the downlink backfill: client uid (dashes and all), owner, version, opened form
      {"backfill-3f2a9c1e-bf07-4c1d-9a2b-1c2d3e4f5a6b-42-v2", true},
      {"backfill-3f2a9c1e-bf07-4c1d-9a2b-1c2d3e4f5a6b-42-v2-pv2", true},
      {"backfill-c1-7-v2", true},
      {"backfill-c1-x7-v2", false},
      {"backfill-c1-7-v", false},
      {"backfill--7-v2", false},
      {"backfill-7-v2", false},
      {"uplink-backfill-c1-7-v2", false},
      // the answer to a restore: the restore's generation last
      {"backfill-3f2a9c1e-bf07-4c1d-9a2b-1c2d3e4f5a6b-42-v2-pv2-r1766120000123", true},
      {"backfill-c1-7-v2-r5", true},
      {"backfill-c1-7-v2-r", false},
      {"backfill-c1-7-v2-rx", false},
      {"backfill-c1-7-r5", false},
      {"uplink-backfill-c1-7-v2-r5", false},
      {"republish-c1-7-3-all-pv2", false},
      {"backfill-", false},
  };
  // Streaming the id names the failing row, since every case shares this one line.
  for (const auto& c : cases) EXPECT_EQ(parse_backfill_event_id(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace corvalen::sync
