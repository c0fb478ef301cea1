// Received timeline entries landing on the local member as synced, parsed and settled rows, with
// their metadata reduced to the keys that mean the same on every device.
#include "applier_fixture.hpp"

#include <filesystem>

#include "sync/activity_sync.hpp"
#include "utils/crypto.hpp"
#include "sync/appliers/activity_log.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Kind = sync::ApplyOutcome::Kind;

json entry(json extra = json::object()) {
  json data = {{"client_uid", "c-a"}, {"matchmaker_id", kMe}, {"action_type", "备注"}, {"content", "见面顺利"}};
  data.update(extra);
  return data;
}

TEST(SyncedMetadata, KeepsOnlyThePortableKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"workOrderId":3,"workOrderUid":"wo-1","targetId":9,"fileCount":2})", R"({"fileCount":2,"workOrderUid":"wo-1"})"},
      {R"({"changedFields":["name"],"fieldDiffs":{"a":1},"deepAnalysisResultId":5})",
       R"({"changedFields":["name"],"fieldDiffs":{"a":1}})"},
      {"[1,2]", "{}"},
      {"7", "{}"},
      {"{not json", "{}"},
      {"", "{}"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sync::sanitize_synced_metadata(in), out) << in;
}

TEST_F(AppliersTest, AnEntryLandsOnTheHeldClientAsASettledSyncedRow) {
  EXPECT_EQ(apply(event("activity_log_created", entry())),
            sync::ApplyOutcome::failed("activity_log_created: no local member for client_uid=c-a — 客户事件可能还在路上"));
  const auto member = put_member("c-a", kMe);
  auto outcome = apply(event("activity_log_created",
                             entry({{"metadata", R"({"workOrderId":3,"workOrderUid":"wo-1"})"}, {"actor_id", "20"},
                                    {"created_at", "2026-03-01 10:00:00"}})));
  ASSERT_TRUE(outcome.is_applied()) << describe(outcome);
  auto st = conn.prepare("SELECT entity_type, entity_id, action_type, content, actor_id, metadata, created_at, "
                         "parsed_at IS NOT NULL, sync_published_at IS NOT NULL, origin, sync_event_uid FROM activity_logs")
                .value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_text(0), "member");
  EXPECT_EQ(st.get_int(1), member);
  EXPECT_EQ(st.get_text(2), "备注");
  EXPECT_EQ(st.get_text(3), "见面顺利");
  EXPECT_TRUE(st.is_null(4));  // an actor id given as a text
  EXPECT_EQ(st.get_text(5), R"({"workOrderUid":"wo-1"})");
  EXPECT_EQ(st.get_text(6), "2026-03-01 10:00:00");
  EXPECT_EQ(st.get_int(7), 1);
  EXPECT_EQ(st.get_int(8), 1);
  EXPECT_EQ(st.get_text(9), "synced");
  EXPECT_TRUE(st.is_null(10));
  // Neither published again nor listed as unparsed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs WHERE sync_published_at IS NULL OR parsed_at IS NULL"), 0);
}

TEST_F(AppliersTest, EntryFieldsFallBackAndClaimsAreChecked) {
  put_member("c-a", kMe);
  put_member("c-b", kChild);
  ASSERT_TRUE(apply(event("activity_log_created", entry({{"metadata", {{"fileCount", 1}}}}))).is_applied());
  json by_camel = entry({{"created_at", ""}});
  by_camel.erase("matchmaker_id");
  by_camel["matchmakerId"] = kMe;
  ASSERT_TRUE(apply(event("activity_log_created", by_camel)).is_applied());
  auto st = conn.prepare("SELECT metadata, created_at FROM activity_logs ORDER BY id").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_text(0), "{}");  // an object rather than a text
  EXPECT_EQ(st.get_text(1).size(), 19u);  // local now
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.get_text(1), "");

  const std::pair<json, sync::ApplyOutcome> refused[] = {
      {entry({{"client_uid", ""}}),
       sync::ApplyOutcome::rejected("activity_log_created 载荷缺 client_uid：数字 id 只在发送方设备上成立，无法定位本地客户")},
      {entry({{"action_type", ""}}),
       sync::ApplyOutcome::rejected("activity_log_created 载荷缺 action_type：该列有 NOT NULL 约束，重发不会补上")},
      {entry({{"matchmaker_id", nullptr}}),
       sync::ApplyOutcome::rejected("activity_log_created 载荷缺 matchmaker_id：无法证明这个客户属于谁")},
      {entry({{"client_uid", "c-b"}, {"matchmaker_id", kMe}, {"matchmakerId", kChild}}),
       sync::ApplyOutcome::rejected(
           "[Security] activity_log_created 声称客户 c-b 属于 10，而本机这一行属于 Some(20) —— 拒绝应用")},
  };
  for (const auto& [data, expected] : refused) EXPECT_EQ(apply(event("activity_log_created", data)), expected) << data.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs"), 2);
}

// An entry keeps the anchor its id carries and lands once however often it comes: again under
// a restore's generation, or restated under a digest of its content by a device that held it
// without its anchor. Another entry, or the same words at another time, still lands.
TEST_F(AppliersTest, AnEntryLandsOnceUnderItsAnchorAndOnceByItsContentWhenRestated) {
  put_member("c-a", kMe);
  const std::string anchor(32, 'a');
  const std::string digest(32, 'b');
  auto sent = [&](const std::string& id, json extra = json::object()) {
    sync::SyncEvent e = event("activity_log_created", entry(extra));
    e.event_id = id;
    return apply(e);
  };
  const json at = {{"created_at", "2026-03-01 10:00:00"}, {"actor_id", kBoss}};
  ASSERT_TRUE(sent("actlog-v1-" + anchor, at).is_applied());
  EXPECT_EQ(text("SELECT sync_event_uid FROM activity_logs"), anchor);
  const std::pair<std::string, json> again[] = {
      {"actlog-v1-" + anchor + "-r1700000000000", at},  // its anchor under a restore's generation
      {"actlog-v1-" + digest + "-r1700000000000", at},  // the same entry under a digest of it
  };
  for (const auto& [id, extra] : again) {
    EXPECT_TRUE(sent(id, extra).is_applied()) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs"), 1) << id;
  }
  json later = at;
  later["created_at"] = "2026-03-02 10:00:00";
  ASSERT_TRUE(sent("actlog-v1-" + digest + "-r1700000000000-x", later).is_applied());  // no anchor of this form
  json other = later;
  other["content"] = "第二次见面";
  ASSERT_TRUE(sent("actlog-v1-" + std::string(32, 'c') + "-r1700000000001", other).is_applied());
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_logs"), 3);
}

TEST_F(AppliersTest, AnEntrysAttachmentBlockLandsWithItAndOnlyWhenItApplies) {
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(64, 'x');
  const json attachment = {{"attachment_uid", "att-v1-" + std::string(32, 'a')}, {"file_name", "合照.png"},
                           {"file_size", 64}, {"content_hash", "h"}, {"created_at", "2026-03-01 10:00:00"},
                           {"mime_type", "image/png"},
                           {"thumbnail", {{"format", "png"}, {"bytes_b64", crypto::base64_encode(crypto::as_bytes(png))}}}};
  // Not applied (the client has not landed): nothing of the block stays either.
  EXPECT_EQ(apply(event("activity_log_created", entry({{"attachments", json::array({attachment})}}))).kind, Kind::Failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachment_sync_received"), 0);

  put_member("c-a", kMe);
  ASSERT_TRUE(apply(event("activity_log_created", entry({{"attachments", json::array({attachment})}}))).is_applied());
  EXPECT_EQ(text("SELECT file_name FROM attachment_sync_received"), "合照.png");
  const auto previews = db.data_dir() / "attachments" / "thumbnails";
  ASSERT_TRUE(std::filesystem::exists(previews));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(previews), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvalen::test
