// Pulling and acknowledging against corvalen-cloud on a loopback port: pages of 50 while the relay
// says "hasMore", at most ten pages a round, unreadable elements skipped and counted, the failures
// of a first page, and the acknowledgement in batches of 1000 ids.
#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "sync/event_subscriber/relay_client.hpp"
#include "sync/event_upload.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

// These bytes are never opened in the tests here, so any filler does. The paging test expects the
// payload back as the hex text of these 40 bytes.
const crypto::Bytes kBlob(40, 0xab);
const crypto::Bytes kSignature(64, 0xcd);

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        token("SYNC_JWT_TOKEN", tenant.admin.token) {}

  std::int64_t admin() const { return tenant.admin.matcher_db_id; }
  std::int64_t staff() const { return tenant.staff.at(0).matcher_db_id; }

  // `n` envelopes from the subordinate to the administrator, ids "e-0" ... in upload order.
  void send_to_admin(int n, int first = 0) {
    // Uploads go out under the subordinate's token, because that account is the sender. The inner
    // variable ends with this function, so later fetches run as the administrator again.
    ScopedEnv as("SYNC_JWT_TOKEN", tenant.staff.at(0).token);
    // Numbering starts at `first`, so a second call can go on where the first ended:
    // send_to_admin(390, 120) makes "e-120" to "e-509".
    for (int i = first; i < first + n; ++i) {
      auto sent = sync::upload_encrypted_event("e-" + std::to_string(i), staff(), admin(), kBlob, kSignature, 1);
      // A failed assertion leaves this helper but not the calling test, which goes on with fewer
      // envelopes than it asked for.
      ASSERT_TRUE(sent) << sent.error().message;
    }
  }

  // Keeps the order of the fetched list, so the result serves both for comparing order and as
  // input to the acknowledgement.
  std::vector<std::string> ids(const sync::PendingEvents& pending) {
    std::vector<std::string> out;
    for (const auto& e : pending.events) out.push_back(e.event_id);
    return out;
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  ScopedEnv token;
};

TEST_F(RelayClientTest, PagesWhileTheRelayHasMoreAndStopsAfterTenPages) {
  send_to_admin(120);
  log::Capture lines;
  auto pending = sync::fetch_pending_events(admin());
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->events.size(), 120u);
  EXPECT_EQ(pending->unreadable, 0u);
  EXPECT_EQ(pending->events.front().event_id, "e-0");
  EXPECT_EQ(pending->events.back().event_id, "e-119");
  EXPECT_EQ(pending->events.front().sender_id, staff());
  EXPECT_EQ(pending->events.front().encrypted_payload, crypto::hex_encode(kBlob));
  EXPECT_TRUE(pending->events.front().created_at.has_value());
  // 120 envelopes fill pages of 50, 50 and 20. Two replies announce more and the third does not,
  // so three requests are made and the page limit is not reached.
  EXPECT_TRUE(eventually([&] { return cloud.requests("GET", "/api/sync/events") == 3u; }));
  EXPECT_FALSE(lines.contains("先停在这里"));

  // 510 pending: ten pages of 50, the warning, and the rest once the first 500 are acknowledged.
  send_to_admin(390, 120);
  // Fetching takes nothing off the relay: the 120 envelopes read above were not acknowledged, so
  // this round begins at "e-0" again and finds 120 + 390 = 510.
  auto first = sync::fetch_pending_events(admin());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->events.size(), 500u);
  // The request count runs on through the test: 3 from the first round and 10 from this one.
  EXPECT_TRUE(eventually([&] { return cloud.requests("GET", "/api/sync/events") == 13u; }));
  EXPECT_TRUE(lines.contains("[Sync] 待处理事件超过 500 条（本轮已取 500 条），先停在这里，下一轮接着取"));

  // The 500 ids fit in one batch. Once they are acknowledged the relay hands out what follows
  // them, "e-500" to "e-509".
  sync::acknowledge_processed_events("Sync", ids(*first));
  auto rest = sync::fetch_pending_events(admin());
  ASSERT_TRUE(rest) << rest.error().message;
  ASSERT_EQ(rest->events.size(), 10u);
  EXPECT_EQ(rest->events.front().event_id, "e-500");
}

TEST_F(RelayClientTest, UnreadableElementsAreSkippedAndCountedAndHasMoreMustBeABoolean) {
  // One reply as the relay might send it: a good envelope, one without created_at, one naming its
  // event_id twice, a bare number, the array form; "hasMore" as a text counts as false.
  std::string good = R"({"event_id":"ok","sender_id":7,"receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t"})";
  std::string page = R"({"events":[)" + good +
                     R"(,{"event_id":"no-time","sender_id":7,"receiver_id":1,"encrypted_payload":"ab","signature":"cd"})"
                     R"(,{"event_id":"twice","event_id":"twice","sender_id":7,"receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t"})"
                     R"(,42,["arr",7,1,"ab","cd","t"]],"hasMore":"true"})";
  cloud.fault("/api/sync/events", 200, page, 1);
  log::Capture lines;
  auto pending = sync::fetch_pending_events(admin());
  ASSERT_TRUE(pending) << pending.error().message;
  // The array form carries the fields by position (event_id, sender_id, receiver_id, payload,
  // signature, created_at) and is as good as an object. Bad neighbours do not cost the readable
  // elements their place or order.
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"ok", "arr"}));
  // The three are "no-time", "twice" and the bare 42.
  EXPECT_EQ(pending->unreadable, 3u);
  // Had the text "true" been taken for a true "hasMore", a second request would have followed and
  // the count would be 2.
  EXPECT_TRUE(eventually([&] { return cloud.requests("GET", "/api/sync/events") == 1u; }));
  // The log line names the event_id where one can be read from the element. The number 42 has
  // none, so its line carries a placeholder, and the check for it ends before the reason.
  EXPECT_TRUE(lines.contains("[Sync] 跳过无法解析的事件行 no-time：missing field `created_at`"));
  EXPECT_TRUE(lines.contains("[Sync] 跳过无法解析的事件行 twice：duplicate field `event_id`"));
  EXPECT_TRUE(lines.contains("[Sync] 跳过无法解析的事件行 <无 event_id>："));
}

TEST_F(RelayClientTest, AFailingFirstPageIsTheRoundsFailure) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The three ways a reply can be useless: a refusing status, a body that is not JSON, and JSON
  // without the events array. Only the start of the message is compared, since the parser's own
  // words follow in the second case.
  for (const Case& c : std::vector<Case>{
           {401, R"({"code":"UNAUTHORIZED"})", "Server error polling events: HTTP 401 Unauthorized"},
           {200, "not json", "Failed to parse poll response: "},
           {200, R"({"hasMore":false})", "Missing events array in response"},
       }) {
    cloud.fault("/api/sync/events", c.status, c.body, 1);
    auto pending = sync::fetch_pending_events(admin());
    ASSERT_FALSE(pending);
    EXPECT_TRUE(pending.error().message.starts_with(c.error)) << pending.error().message;
    // The relay did answer, so none of these counts as offline. That flag is kept for the case
    // below, where no reply arrives.
    EXPECT_FALSE(pending.error().offline);
  }
  cloud.stop();
  auto offline = sync::fetch_pending_events(admin());
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().message.starts_with("Network error polling events: ")) << offline.error().message;
  EXPECT_TRUE(offline.error().offline);
}

TEST_F(RelayClientTest, AcknowledgementGoesInBatchesOfAThousandAndGoesOnAfterARefusal) {
  send_to_admin(3);
  // 2500 ids split into 1000, 1000 and 500. The real ones sit at 0, 1200 and 2400, one in each
  // batch, so the list is empty afterwards only if all three batches were sent. The repeated
  // "unknown" ids do no harm.
  std::vector<std::string> many(2500, "unknown");
  many[0] = "e-0";
  many[1200] = "e-1";
  many[2400] = "e-2";
  sync::acknowledge_processed_events("Sync", many);
  EXPECT_TRUE(eventually([&] { return cloud.requests("PATCH", "/api/sync/events/batch") == 3u; }));
  auto pending = sync::fetch_pending_events(admin());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->events.empty());

  // Every request refused: each batch is still sent, and the envelopes stay pending.
  send_to_admin(1, 3);
  cloud.fault("/api/sync/events/batch", 500);
  log::Capture lines;
  sync::acknowledge_processed_events("Sync", many);
  // Three more requests on top of the earlier three. Stopping at the first refusal would leave the
  // count at 4.
  EXPECT_TRUE(eventually([&] { return cloud.requests("PATCH", "/api/sync/events/batch") == 6u; }));
  // The full batches report 1000 ids and the last one the remaining 500, so the number in the line
  // is the size of the refused batch, not of the whole list.
  EXPECT_TRUE(lines.contains("[Sync] Batch mark failed: HTTP 500 (1000 条). Events will be re-processed (idempotent)."));
  EXPECT_TRUE(lines.contains("[Sync] Batch mark failed: HTTP 500 (500 条)."));
  cloud.clear_faults();
  EXPECT_EQ(sync::fetch_pending_events(admin())->events.size(), 1u);
}

TEST(RelayTexts, TheDisplayShortening) {
  // Exactly 200 characters is still within the limit and comes back without an ellipsis.
  std::string exact(200, 'a');
  EXPECT_EQ(sync::truncate_with_ellipsis(exact), exact);
  std::string chinese;
  // The limit counts characters, not bytes: 201 characters of three bytes make 603 bytes, and the
  // cut after 200 characters falls at byte 600. A cut at byte 200 would split a character, as 200
  // is not a multiple of 3.
  for (int i = 0; i < 201; ++i) chinese += "错";
  std::string shortened = sync::truncate_with_ellipsis(chinese);
  EXPECT_EQ(shortened, chinese.substr(0, 600) + "…");
}

TEST(EnvelopeReader, ObjectAndArrayFormsAndWhatEachRefuses) {
  // The unknown field "extra" is ignored, so an object may carry more than the reader knows.
  auto object = nlohmann::json::parse(
      R"({"event_id":"e","sender_id":7,"receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t","extra":1})");
  auto read = sync::read_encrypted_sync_event(object);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->event_id, "e");
  EXPECT_EQ(read->sender_id, 7);
  EXPECT_EQ(read->created_at, "t");
  auto array = sync::read_encrypted_sync_event(nlohmann::json::parse(R"(["e",7,1,"ab","cd","t"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->receiver_id, 1);

  // An array needs all six elements. Ids must be JSON numbers that fit a signed 64-bit integer:
  // the text "7" is refused, and so is 9223372036854775808, which is 2^63 and one above the
  // largest value.
  for (auto [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"(["e",7,1,"ab","cd"])", "invalid length 5"},
           {R"({"event_id":"e","sender_id":"7","receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t"})",
            "`sender_id`"},
           {R"({"event_id":"e","sender_id":9223372036854775808,"receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t"})",
            "`sender_id`"},
           {R"({"sender_id":7,"receiver_id":1,"encrypted_payload":"ab","signature":"cd","created_at":"t"})",
            "missing field `event_id`"},
           {"42", "invalid type"},
       }) {
    auto refused = sync::read_encrypted_sync_event(nlohmann::json::parse(text));
    ASSERT_FALSE(refused) << text;
    // The expected text need only occur somewhere in the message, so the wording around the field
    // name is left open.
    EXPECT_NE(refused.error().find(error), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace corvalen::test
