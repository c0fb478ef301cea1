// The Lamport clock, the envelope upload with its failure kinds and retries, the ledger of uploaded
// events, and the relay's rules for envelopes, against corvalen-cloud on a loopback port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "support/account_db.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/short_pauses.hpp"
#include "sync/event_upload.hpp"

namespace corvalen::test {
namespace {

using Kind = sync::UploadError::Kind;

const crypto::Bytes kBlob(40, 0xab);       // nonce, 12 bytes of ciphertext, tag
const crypto::Bytes kSignature(64, 0xcd);

class EventUploadTest : public ::testing::Test {
 protected:
  EventUploadTest()
      : tenant(cloud.create_tenant("王老板", {"李红娘", "周红娘"})),
        proxy("CLOUD_PROXY_URL", cloud.base_url()),
        token("SYNC_JWT_TOKEN", tenant.staff.at(0).token) {}

  std::int64_t admin() const { return tenant.admin.matcher_db_id; }
  std::int64_t staff() const { return tenant.staff.at(0).matcher_db_id; }
  std::int64_t sibling() const { return tenant.staff.at(1).matcher_db_id; }

  // The sender id is passed separately from the token that authenticates the call, so a test can
  // claim one account while signed in as another. The default of one attempt brings a failure back
  // without any retry.
  std::expected<void, sync::UploadError> upload(const std::string& id, std::int64_t from, std::int64_t to,
                                                std::uint32_t attempts = 1) {
    return sync::upload_encrypted_event(id, from, to, kBlob, kSignature, attempts);
  }

  // The uploads in the server's log. The stand-in writes a routed request's line before its reply
  // goes out, so once a call has returned every request it made is counted.
  std::size_t uploads() { return cloud.requests("POST", "/api/sync/events"); }

  // Sends one request as the owner of the given token. Without a reply it records a test failure,
  // returns null and leaves the status untouched; a body that is not JSON comes back as a
  // discarded value instead of an exception.
  nlohmann::json relay(const std::string& method, const std::string& path, const std::string& token,
                       std::string body = {}, long* status = nullptr) {
    // The parameter hides the fixture's member of the same name. The override lasts until this
    // function returns, so it has to be in place before the request goes out.
    ScopedEnv as("SYNC_JWT_TOKEN", token);
    auto reply = send_relay_request(method, path, std::move(body));
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return nullptr;
    if (status) *status = reply->status;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ScopedEnv proxy;
  ScopedEnv token;
  ShortPauses pauses;
};

TEST_F(EventUploadTest, EnvelopesReachTheirReceiverPageByPageUntilAcknowledged) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload("e" + std::to_string(i), staff(), admin()));
  // The same id again is already held: success for the sender, one stored envelope.
  ASSERT_TRUE(upload("e0", staff(), admin()));

  const std::string admin_token = tenant.admin.token;
  // A limit of 2 over three stored envelopes gives pages of two and one, which exercises both
  // values of hasMore.
  const std::string query = "/api/sync/events?receiver_id=" + std::to_string(admin()) + "&processed=false&limit=2";
  auto page1 = relay("GET", query + "&page=1", admin_token);
  ASSERT_EQ(page1["events"].size(), 2u);
  EXPECT_EQ(page1["hasMore"], true);
  const auto& first = page1["events"][0];
  EXPECT_EQ(first["event_id"], "e0");
  EXPECT_EQ(first["sender_id"], staff());
  EXPECT_EQ(first["receiver_id"], admin());
  EXPECT_EQ(first["encrypted_payload"], crypto::hex_encode(kBlob));
  EXPECT_EQ(first["signature"], crypto::hex_encode(kSignature));
  EXPECT_TRUE(first["created_at"].is_string());
  auto page2 = relay("GET", query + "&page=2", admin_token);
  ASSERT_EQ(page2["events"].size(), 1u);
  EXPECT_EQ(page2["hasMore"], false);

  // Another account can neither read nor acknowledge them.
  long status = 0;
  relay("GET", query, tenant.staff[1].token, {}, &status);
  EXPECT_EQ(status, 403);
  // A foreign acknowledgement is not an error, it just matches nothing. That e0 and e1 really
  // stayed pending shows below, where their receiver still updates both.
  auto foreign = relay("PATCH", "/api/sync/events/batch", tenant.staff[1].token, R"({"event_ids":["e0","e1"]})");
  EXPECT_EQ(foreign["updated"], 0);

  // The unknown id neither fails the batch nor counts: three ids are sent, two are updated.
  auto acked = relay("PATCH", "/api/sync/events/batch", admin_token, R"({"event_ids":["e0","e1","nope"]})");
  EXPECT_EQ(acked["updated"], 2);
  auto pending = relay("GET", query, admin_token);
  ASSERT_EQ(pending["events"].size(), 1u);
  EXPECT_EQ(pending["events"][0]["event_id"], "e2");
  // Acknowledged envelopes are still listed under processed=true, so acknowledging marks them
  // rather than removing them.
  auto processed = relay("GET", "/api/sync/events?processed=true", admin_token);
  EXPECT_EQ(processed["events"].size(), 2u);
}

TEST_F(EventUploadTest, RelayCarriesEventsOnlyAlongDirectOwnershipEdges) {
  auto other = cloud.create_tenant("赵老板", {"钱红娘"});
  struct Case {
    const char* what;
    std::int64_t sender;
    std::int64_t receiver;
    bool accepted;
  };
  // All of these go out with the first staff member's token, so the fourth case names the
  // administrator as sender without being signed in as one.
  const std::vector<Case> cases = {
      {"staff to its parent", staff(), admin(), true},
      {"under one parent", staff(), sibling(), false},
      {"to itself", staff(), staff(), false},
      {"posing as another sender", admin(), staff(), false},
      {"to another agency", staff(), other.admin.matcher_db_id, false},
      {"to no account", staff(), 987654, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three attempts are allowed so that a retried refusal would show in the request count: six
    // cases and the final upload make 7 requests, while retrying the five refusals would make 17.
    auto r = upload("edge-" + std::to_string(n++), c.sender, c.receiver, 3);
    if (c.accepted) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::ClientError);
      EXPECT_TRUE(r.error().message.starts_with("HTTP 403 Forbidden — ")) << r.error().message;
    }
  }
  // The parent sends down to its direct subordinate.
  ScopedEnv as_admin("SYNC_JWT_TOKEN", tenant.admin.token);
  EXPECT_TRUE(upload("down", admin(), staff()));
  EXPECT_EQ(uploads(), cases.size() + 1);  // refusals were not retried
}

TEST_F(EventUploadTest, StatusesMapToFailureKinds) {
  // One injected reply and what the upload must make of it. In the message, {} stands for the
  // event id, which is only known inside the loop.
  struct Case {
    int status;
    std::optional<std::string> body;
    std::uint32_t attempts;
    std::optional<Kind> kind;  // none: success
    std::size_t requests;
    std::string message;
  };
  // The stand-in fills an empty error body in, so blank bodies stand for empty ones.
  const std::string long_body(1000, 'x');
  // 409 counts as success. 429 and the 5xx statuses use up their attempts, the other 4xx end after
  // one. A 403 means a disabled account only when its JSON code says so. Blank bodies drop the
  // dash and the text after it, long ones are cut to 300 characters, and 0 attempts still sends
  // one request.
  const std::vector<Case> cases = {
      {409, std::nullopt, 3, std::nullopt, 1, ""},
      {404, R"({"code":"NOT_FOUND"})", 3, Kind::ClientError, 1, R"(HTTP 404 Not Found — {"code":"NOT_FOUND"})"},
      {422, "  ", 3, Kind::ClientError, 1, "HTTP 422 Unprocessable Entity"},
      {403, R"({"code":"ACCOUNT_DISABLED"})", 3, Kind::AccountDisabled, 1,
       R"(HTTP 403 Forbidden — {"code":"ACCOUNT_DISABLED"})"},
      {403, R"({"code":"OTHER"})", 3, Kind::ClientError, 1, R"(HTTP 403 Forbidden — {"code":"OTHER"})"},
      {403, "not json", 3, Kind::ClientError, 1, "HTTP 403 Forbidden — not json"},
      {429, " \n", 2, Kind::ServerError, 2, "Failed to upload event {} after 2 retries: HTTP 429 Too Many Requests"},
      {500, long_body, 3, Kind::ServerError, 3,
       "Failed to upload event {} after 3 retries: HTTP 500 Internal Server Error — " + std::string(300, 'x')},
      {503, "\t ", 0, Kind::ServerError, 1, "Failed to upload event {} after 1 retries: HTTP 503 Service Unavailable"},
  };
  // The request log runs on through the whole test, so the expected count accumulates: 1 after the
  // first case, 8 after the 429 case, 12 at the end.
  std::size_t sent = 0;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "status-" + std::to_string(n++);
    SCOPED_TRACE(c.status);
    cloud.fault("/api/sync/events", c.status, c.body);
    auto r = upload(id, staff(), admin(), c.attempts);
    cloud.clear_faults();
    sent += c.requests;
    EXPECT_EQ(uploads(), sent);
    if (!c.kind) {
      EXPECT_TRUE(r);
      continue;
    }
    // This must stop the test, because reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    std::string expected = c.message;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, id);
    EXPECT_EQ(r.error().message, expected);
  }
}

// Five attempts have four gaps, each twice the one before, and no pause follows the last failure.
// The durations asked for are compared, not elapsed time.
TEST_F(EventUploadTest, FiveFailedAttemptsArePausedOneTwoFourAndEightSecondsApart) {
  cloud.fault("/api/sync/events", 500);
  auto r = upload("five", staff(), admin(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(uploads(), 5u);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses.requested(),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000)}));
}

TEST_F(EventUploadTest, ADisabledSenderIsPausedAtOnce) {
  cloud.set_status(staff(), "disabled");
  auto r = upload("paused", staff(), admin(), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::AccountDisabled);
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(EventUploadTest, OnlyTheLastAttemptDecidesTheKind) {
  // A server error first, then no relay at all.
  cloud.fault("/api/sync/events", 500, std::nullopt, 1);
  // The hold must be set before the upload starts, otherwise the second attempt could run while
  // the relay is still up.
  pauses.hold();
  // The upload blocks this thread during its pause, so the relay has to be stopped from another
  // one.
  std::thread stopper([&] {
    // The relay goes away while the upload waits before its second attempt.
    eventually([&] { return pauses.waiting() == 1; }, std::chrono::seconds(30));
    // Stopping comes before releasing, so the second attempt cannot find the relay. Both also run
    // if the wait above times out, which keeps the upload from hanging.
    cloud.stop();
    pauses.release();
  });
  auto r = upload("late-network", staff(), admin(), 2);
  // Joined before the first assertion, since leaving the test with a joinable thread would
  // terminate the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NetworkError);
  EXPECT_TRUE(r.error().message.starts_with("Failed to upload event late-network after 2 retries: Network error: "))
      << r.error().message;
}

// The socket listens but nothing accepts. The kernel still completes the connection from the
// backlog, so the client connects and then waits for a reply until its time limit ends the call.
TEST_F(EventUploadTest, ARelayThatNeverAnswersIsANetworkFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one; getsockname then reads it back in network
  // byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ScopedEnv silent("CLOUD_PROXY_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // The limits outlive this test, so they are put back before the result is asserted and a failure
  // there cannot leave short limits to later tests.
  auto saved = relay_time_limits();
  set_relay_time_limits({std::chrono::milliseconds(500), std::chrono::milliseconds(700)});
  auto r = upload("silent", staff(), admin(), 1);
  set_relay_time_limits(saved);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NetworkError);
}

// The whole string is compared, which pins member order, the lack of spaces, ids as numbers and
// two lowercase hex digits per byte, as in 0x01 giving 01.
TEST(EventUploadBody, MembersInNameOrderWithHexBytes) {
  EXPECT_EQ(sync::encrypted_event_upload_body("ev", 3, 4, crypto::Bytes{0x01, 0xfe}, crypto::Bytes{0xab}),
            R"({"encrypted_payload":"01fe","event_id":"ev","receiver_id":4,"sender_id":3,"signature":"ab"})");
}

TEST(LamportClock, CountsPerAccountAndNeverHandsOutAValueTwice) {
  TestApp app;
  AccountDb db(app, 1);
  auto conn = db.connect();
  EXPECT_EQ(sync::increment_lamport_clock(conn, 1), 1);
  EXPECT_EQ(sync::increment_lamport_clock(conn, 1), 2);
  // Account 2 starts at 1 and leaves account 1's count alone, which goes on to 3 below.
  EXPECT_EQ(sync::increment_lamport_clock(conn, 2), 1);
  EXPECT_EQ(sync::increment_lamport_clock(conn, 1), 3);

  // Four writers on their own connections.
  std::vector<std::vector<std::int64_t>> taken(4);
  std::vector<std::thread> writers;
  for (auto& mine : taken) {
    // Each thread has its own connection and its own vector, so no lock is needed. The outer
    // vector is sized beforehand, which keeps the captured references valid.
    writers.emplace_back([&db, &mine] {
      auto c = db.connect();
      // The writers compete for the same database, so a locked one is waited for up to ten seconds
      // instead of failing at once.
      c.set_busy_timeout_ms(10'000);
      for (int i = 0; i < 25; ++i) {
        auto v = sync::increment_lamport_clock(c, 7);
        // A failed increment is not reported here; it shows up as fewer than 100 values below.
        if (v) mine.push_back(*v);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::int64_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // Four writers taking 25 values each give 100. With that many distinct values between 1 and 100,
  // there is neither a duplicate nor a gap.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 100);

  // Dropping the table forces the SQL error whose message prefix is checked, so it comes after
  // every other use of the clock.
  ASSERT_TRUE(conn.exec("DROP TABLE sync_metadata"));
  auto broken = sync::increment_lamport_clock(conn, 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to increment Lamport clock: ")) << broken.error();
}

TEST(UploadedEventLedger, KeepsTheFirstTimeOfAnId) {
  TestApp app;
  AccountDb db(app, 1);
  auto conn = db.connect();
  ASSERT_TRUE(sync::record_uploaded_event(conn, "ev-1"));
  // Backdating the row makes an overwrite visible; two inserts within the same second would
  // otherwise carry equal times.
  ASSERT_TRUE(conn.execute("UPDATE sync_uploaded_events SET uploaded_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(sync::record_uploaded_event(conn, "ev-1"));
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM sync_uploaded_events")->value_or(0), 1);
  EXPECT_EQ(conn.query_text("SELECT uploaded_at FROM sync_uploaded_events")->value_or(""), "2020-01-01 00:00:00");
  // The quiet window counts it with the UTC time the insert wrote.
  ASSERT_TRUE(sync::record_uploaded_event(conn, "ev-2"));
  // ev-1 still carries its 2020 time and falls outside the hour, so the count of 1 is ev-2 alone.
  // datetime('now') is UTC, so a local time in the row could land on the wrong side of the limit.
  EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM sync_uploaded_events WHERE uploaded_at > datetime('now', '-60 minutes')")
                ->value_or(0),
            1);
  ASSERT_TRUE(conn.exec("DROP TABLE sync_uploaded_events"));
  auto broken = sync::record_uploaded_event(conn, "ev-3");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to track uploaded event: "));
}

}  // namespace
}  // namespace corvalen::test
