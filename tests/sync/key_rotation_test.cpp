// Rotation of the own ephemeral key: the compare-and-swap, the automatic rotation with its quiet
// window and key_rotation event, the outstanding publication, and envelopes sealed before a
// rotation. Two accounts of one agency share this process's credential store (each under its own
// "matchmaker_{id}" user) and talk through the relay of corvalen-cloud.
#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "clients/clients_fixture.hpp"
#include "platform/credential_store.hpp"
#include "runtime/task_owner.hpp"
#include "support/eventually.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/key_age.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/key_rotation.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "sync/sync_hooks/rotation.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::test {
namespace {

using namespace std::chrono_literals;

// Drives the key rotation and sealing functions from one account, me(), and judges them by what
// the other account, peer(), can open, by the version row and by the audit log. SetUp stops the
// login's background tasks before it touches the environment, then stores and publishes keys for
// both accounts and gives me() a version row at 0, which a rotation needs to succeed. The tests
// then move two inputs, the age of the key and the time of the last upload, and run a check or a
// seal. Relay faults, stops and edited creation times stand for the failures. Envelopes read from
// the relay go through peer_opens, which takes the sender's keys fresh from the directory.
class TwoAccounts : public Agency {
 protected:
  void SetUp() override {
    Agency::SetUp();
    login_admin();
    // The login's own background work (the key warm-up, the escrow upload) is no part of these
    // tests, and it reads the environment that keys_for changes: getenv beside setenv is a race.
    ASSERT_TRUE(runtime::account_tasks().cancel_and_join(std::chrono::seconds(120)));
    keys_for(me());
    keys_for(peer());
    exec("INSERT INTO sync_metadata (matchmaker_id, key_version) VALUES (?, 0)", me());
  }
  std::int64_t me() const { return admin().matcher_db_id; }
  std::int64_t peer() const { return staff().matcher_db_id; }
  // Every id other than me() gets the staff token, so this is meant for the two accounts here
  // only.
  const std::string& token_of(std::int64_t id) const { return id == me() ? admin().token : staff().token; }

  // Stores a fresh identity and ephemeral key for `id` and publishes them with that account's token.
  void keys_for(std::int64_t id) {
    auto identity = crypto::ed25519_generate();
    auto ephemeral = crypto::x25519_generate();
    ASSERT_TRUE(sync::store_private_key("identity", id, identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", id, ephemeral.private_key.view()));
    // The upload reads its token from the environment, so each account has to publish under its
    // own.
    ScopedEnv as(std::string("SYNC_JWT_TOKEN"), token_of(id));
    ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, id));
  }
  // Dates the key of me() back by writing its creation time as now minus the age. The key itself
  // stays the same, so a changed public key afterwards means a rotation.
  void key_age(std::chrono::hours age) {
    ASSERT_TRUE(sync::write_key_metadata(me(), timefmt::rfc3339_utc(std::chrono::system_clock::now() - age)));
  }
  // Adds one row to the upload ledger under a fresh id, so repeated calls add up. With 59 the
  // SQLite modifier becomes "-59 minutes".
  void uploaded_minutes_ago(int minutes) {
    exec("INSERT INTO sync_uploaded_events (event_id, uploaded_at) VALUES (?, datetime('now', ?))", crypto::uuid_v4(),
         fmt::format("-{} minutes", minutes));
  }
  // Gives -1 when the row is missing, which keeps that case apart from a version of 0.
  std::int64_t key_version() {
    return integer("SELECT key_version FROM sync_metadata WHERE matchmaker_id = ?", me()).value_or(-1);
  }
  crypto::Bytes my_public() {
    // Needs a stored ephemeral key, as the result is dereferenced unchecked. The copy into Bytes
    // makes it comparable with the key the directory returns.
    auto pub = *sync::load_ephemeral_keypair(me());
    return crypto::Bytes(pub.begin(), pub.end());
  }
  std::optional<nlohmann::json> audit(std::string_view type) {
    std::optional<std::string> payload;
    // Polls until a row of this type exists for me(); when none turns up in time the caller gets
    // nullopt and fails on its own assertion.
    eventually([&] {
      payload = text("SELECT payload FROM audit_log WHERE event_type = ? AND matcher_db_id = ?", type, me());
      return payload.has_value();
    });
    if (!payload) return std::nullopt;
    return nlohmann::json::parse(*payload);
  }
  // The envelopes the relay holds for the peer, read with the peer's token.
  std::vector<sync::EncryptedSyncEvent> peer_inbox() {
    http::Request request{"GET", fmt::format("{}/api/sync/events?receiver_id={}&processed=false&limit=50&page=1",
                                             cloud.base_url(), peer()),
                          {{"Authorization", "Bearer " + staff().token}}, "", std::chrono::seconds(10)};
    // A failed request is recorded as a test failure and yields an empty list, so the parsing
    // below runs on a good reply only.
    auto reply = http::shared_http_client().send(request);
    EXPECT_TRUE(reply && reply->ok()) << (reply ? reply->body : reply.error().message);
    std::vector<sync::EncryptedSyncEvent> out;
    if (!reply || !reply->ok()) return out;
    nlohmann::json page = nlohmann::json::parse(reply->body);
    for (const auto& item : page["events"]) out.push_back(*sync::EncryptedSyncEvent::from_json(item));
    return out;
  }
  std::expected<sync::SyncEvent, sync::OpenError> peer_opens(const sync::EncryptedSyncEvent& envelope) {
    // Fetched on every call, so after a rotation this is the new key. An envelope sealed under the
    // old one then opens only through a key the peer remembered earlier.
    auto sender = sync::fetch_public_keys(me());
    EXPECT_TRUE(sender);
    return sync::open_received_envelope(peer(), envelope, sender->identity_public_key, sender->ephemeral_public_key);
  }
};

TEST_F(TwoAccounts, KeyYoungerThan83DaysIsLeftAlone) {
  key_age(82 * 24h);
  crypto::Bytes before = my_public();
  // An upload this recent would defer a rotation if one were due. The missing "Deferring" line
  // below shows that the age alone ended the check.
  uploaded_minutes_ago(1);
  log::Capture capture;
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  EXPECT_EQ(my_public(), before);
  EXPECT_EQ(key_version(), 0);
  EXPECT_FALSE(capture.contains("Deferring key rotation"));
}

TEST_F(TwoAccounts, UndatedKeyIsDatedByTheFirstCheck) {
  // SetUp stores keys without a creation time, so the check starts from an undated key. It writes
  // a date that classifies as Valid and does not rotate.
  ASSERT_EQ(*sync::read_key_metadata(me()), std::nullopt);
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  auto dated = *sync::read_key_metadata(me());
  ASSERT_TRUE(dated);
  EXPECT_EQ(*sync::classify_key_age(*dated), sync::KeyAgeState::Valid);
  EXPECT_EQ(key_version(), 0);
}

TEST_F(TwoAccounts, ExpiringKeyWaitsForTheQuietWindowThenRotatesAndTellsTheReceiver) {
  // 85 days lies between the 83 at which a key counts as expiring and the 90 at which it is
  // expired, the range where a recent upload can still hold the rotation back.
  key_age(85 * 24h);
  crypto::Bytes before = my_public();
  // One minute inside the 60 minute window; the later update to 61 puts the same row just outside
  // it.
  uploaded_minutes_ago(59);
  {
    log::Capture capture;
    ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
    EXPECT_TRUE(capture.contains(fmt::format(
        "[INFO] [Sync] Deferring key rotation for matchmaker {} (expiring_soon): 1 event(s) uploaded within 60 min", me())));
  }
  EXPECT_EQ(my_public(), before);
  auto deferred = audit("sync.key_rotation.deferred");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(*deferred, nlohmann::json({{"reason", "recent_upload"}, {"recent_uploads", 1}, {"trigger", "expiring_soon"},
                                       {"window_minutes", 60}}));

  // The row is aged, not deleted, so the ledger still holds exactly one entry for the count at the
  // end.
  exec("UPDATE sync_uploaded_events SET uploaded_at = datetime('now', '-61 minutes')");
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  EXPECT_EQ(key_version(), 1);
  EXPECT_NE(my_public(), before);
  // The rotation has to date the new key as well, or the next check would find it expiring again.
  EXPECT_EQ(*sync::classify_key_age(**sync::read_key_metadata(me())), sync::KeyAgeState::Valid);

  auto inbox = peer_inbox();
  ASSERT_EQ(inbox.size(), 1u);
  // The peer opens the event with the key the directory gives now, so this also covers the
  // publication of the new key.
  auto event = peer_opens(inbox[0]);
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->event_type, "key_rotation");
  EXPECT_EQ(event->data, sync::key_rotation_data(crypto::hex_encode(my_public()), 1));
  EXPECT_GE(event->lamport_clock, 1);
  // The rotation event itself is not entered in the upload ledger.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_uploaded_events"), 1);
}

TEST_F(TwoAccounts, ExpiredKeyRotatesAtOnceDespiteRecentUploads) {
  // The check runs a moment later than this, so the key is at least 90 days old by then, on the
  // expired side of the limit.
  key_age(90 * 24h);
  uploaded_minutes_ago(1);
  log::Capture capture;
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  EXPECT_TRUE(capture.contains(fmt::format("[ERROR] [Sync] Ephemeral key for matchmaker {} has EXPIRED.", me())));
  EXPECT_TRUE(capture.contains("闸二不再推迟轮换"));
  EXPECT_TRUE(capture.contains("(trigger=expired)"));
  EXPECT_EQ(key_version(), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM audit_log WHERE event_type = 'sync.key_rotation.deferred'"), 0);
}

TEST_F(TwoAccounts, FailedPublicationIsAuditedAndRepublishedAtTheNextCheck) {
  key_age(86 * 24h);
  // The fault makes the relay refuse the upload of the new key, while the steps on the device
  // still go through.
  cloud.fault("/api/sync/public-keys", 403);
  log::Capture capture;
  // The check still succeeds: a rotation that could not be published is logged and audited, and
  // does not stop the caller.
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  EXPECT_TRUE(capture.contains(fmt::format("[ERROR] [Sync] Auto-rotation failed for matchmaker {} (trigger=expiring_soon): "
                                           "Failed to upload public keys: HTTP 403",
                                           me())));
  auto failed = audit("sync.key_rotation.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["trigger"], "expiring_soon");
  EXPECT_TRUE((*failed)["error"].get<std::string>().starts_with("Failed to upload public keys: HTTP 403"));
  // The version has moved and the new key is stored here, yet the directory still offers the old
  // one and no key_rotation event went to the peer. This is the gap the next check has to close.
  EXPECT_EQ(key_version(), 1);
  EXPECT_NE(sync::fetch_public_keys(me())->ephemeral_public_key, my_public());
  EXPECT_TRUE(peer_inbox().empty());

  // The new key is Valid now; the next check publishes what the rotation could not.
  cloud.clear_faults();
  ASSERT_TRUE(sync::check_own_key_before_publish(pool(), me(), peer()));
  EXPECT_EQ(sync::fetch_public_keys(me())->ephemeral_public_key, my_public());
  // The note of an outstanding publication is gone once the upload succeeds, so later checks have
  // nothing left to publish.
  EXPECT_EQ(*sync::read_unpublished_ephemeral_key(me()), std::nullopt);
}

TEST_F(TwoAccounts, CompareAndSwapLetsOneRotationThroughPerVersion) {
  // Without a row the update matches nothing, which is reported as a lost swap with expected
  // version 0, the same error a rival device would cause.
  exec("DELETE FROM sync_metadata");
  auto none = sync::increment_key_version_cas(pool(), me());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().cas_lost());
  EXPECT_EQ(none.error().message, "CAS failed: another device already rotated key (expected version 0)");
  crypto::Bytes before = my_public();
  // The swap must come before the key is made: a caller that loses it has to leave the current key
  // in place, or its stored key would no longer match the version.
  auto no_row = sync::rotate_ephemeral_key_cas(pool(), me());
  ASSERT_FALSE(no_row);
  EXPECT_EQ(my_public(), before);  // nothing made or stored

  exec("INSERT INTO sync_metadata (matchmaker_id, key_version) VALUES (?, 0)", me());
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> won{0}, lost{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The barrier releases all eight threads together, so that their reads of the version can
      // overlap.
      start.arrive_and_wait();
      auto r = sync::increment_key_version_cas(pool(), me());
      if (r) ++won;
      else if (r.error().cas_lost()) ++lost;
    });
  }
  // Destroying the jthreads joins them, so both counters are final before they are read.
  threads.clear();
  // An error other than a lost swap is counted in neither, so it would make the sum fall short of
  // 8.
  EXPECT_EQ(won + lost, kThreads);
  // More than one thread may win, since a late one can read the version already raised. Three wins
  // and five losses must leave version 3; a lower number would mean two threads won on the same
  // version.
  EXPECT_EQ(key_version(), won.load());
}

TEST_F(TwoAccounts, EnvelopesSealedBeforeEitherSideRotatedStillOpen) {
  // A young key keeps the seals below from rotating it themselves.
  key_age(1 * 24h);
  auto seal = [&](std::string_view name) {
    sync::SyncEvent e = sync::new_sync_event("member_updated", {{"name", name}}, me());
    std::string text = *sync::serialize_sync_event(e);
    // A new cache for each seal, so the receiver's key is taken from the directory every time.
    sync::ReceiverKeyCache cache;
    auto sealed = sync::encrypt_and_sign_event(pool(), text, cache, me(), peer());
    EXPECT_TRUE(sealed) << sealed.error().message;
    return sync::make_envelope(e.event_id, me(), peer(), *sealed);
  };
  // All three are sealed before either side rotates. Each is then opened at a different stage:
  // with both keys current, after the sender's rotation and after the receiver's.
  auto first = seal("一"), second = seal("二"), third = seal("三");
  ASSERT_TRUE(peer_opens(first));  // the peer now knows the sender's current key

  // The sender rotates: the directory offers its new key, the remembered old one opens the rest.
  ASSERT_TRUE(sync::rotate_ephemeral_key_cas(pool(), me()));
  auto after_sender = peer_opens(second);
  ASSERT_TRUE(after_sender) << after_sender.error().message;
  EXPECT_EQ(after_sender->data["name"], "二");

  // The receiver rotates: its previous key opens what was sealed to it before.
  ASSERT_TRUE(sync::archive_ephemeral_key(peer()));
  // Must follow the archiving, because storing replaces the current key: in the other order the
  // new key would be archived and the one that opens the third envelope lost.
  ASSERT_TRUE(sync::store_private_key("ephemeral", peer(), crypto::x25519_generate().private_key.view()));
  EXPECT_TRUE(peer_opens(third));
}


// ---- sealing for one receiver -------------------------------------------------------------------

std::string some_plaintext(std::int64_t sender) {
  return *sync::serialize_sync_event(sync::new_sync_event("member_updated", {{"name", "王小明"}}, sender));
}

TEST_F(TwoAccounts, GateOneRefusesReceiverKeysFrom83DaysOn) {
  // The sender's own key stays Valid, so the refusals below can only come from the receiver's.
  key_age(1 * 24h);
  auto ago = [](std::chrono::seconds s) { return timefmt::rfc3339_utc(std::chrono::system_clock::now() - s); };
  struct Case {
    std::string created_at;
    // Empty when the seal must succeed, otherwise the state name expected in the error text.
    std::optional<std::string_view> refused_as;
  } cases[] = {
      {ago(83 * 24h - 1h), std::nullopt},
      {ago(83 * 24h), "ExpiringSoon"},
      {ago(89 * 24h), "ExpiringSoon"},
      {ago(90 * 24h), "Expired"},
      {"", std::nullopt},  // no creation time: no age check
  };
  // The ages were fixed before the loop, so a key set to exactly 83 or 90 days has passed that
  // limit when it is checked. Both limits therefore belong to the stricter state, and one hour
  // less than 83 days still passes.
  for (const auto& c : cases) {
    cloud.set_sync_key_created_at(peer(), c.created_at);
    // Must be fresh for each case, since a cached entry would carry the creation time of the case
    // before.
    sync::ReceiverKeyCache cache;
    auto sealed = sync::encrypt_and_sign_event(pool(), some_plaintext(me()), cache, me(), peer());
    EXPECT_TRUE(cache.contains(peer())) << c.created_at;  // cached even when refused
    if (!c.refused_as) {
      EXPECT_TRUE(sealed) << c.created_at << ": " << sealed.error().message;
      continue;
    }
    ASSERT_FALSE(sealed) << c.created_at;
    EXPECT_EQ(sealed.error().kind, sync::SealError::Kind::ReceiverKeyRotationPending);
    EXPECT_EQ(sealed.error().message,
              fmt::format("receiver_key_rotation_pending: 收件人 {} 的公钥状态为 {}，推迟下发以免事件永久不可解", peer(),
                          *c.refused_as));
  }

  // A time that cannot be parsed counts as valid with a warning, so an odd value from the relay
  // does not block delivery.
  cloud.set_sync_key_created_at(peer(), "not a time");
  log::Capture capture;
  sync::ReceiverKeyCache cache;
  EXPECT_TRUE(sync::encrypt_and_sign_event(pool(), some_plaintext(me()), cache, me(), peer()));
  EXPECT_TRUE(capture.contains(fmt::format("[WARN] [Sync] 无法解析收件人 {} 的公钥创建时间（not a time），按有效处理: ", peer())));
}

TEST_F(TwoAccounts, CachedReceiverIsSealedWithoutAskingTheRelay) {
  // With a young, dated key the check of the own key needs no relay, so the seal can work after
  // the stop below.
  key_age(1 * 24h);
  sync::ReceiverKeyCache cache;
  std::string text = some_plaintext(me());
  auto first = sync::encrypt_and_sign_event(pool(), text, cache, me(), peer());
  ASSERT_TRUE(first) << first.error().message;
  cloud.stop();
  // The relay is down, so both the receiver's key and its creation time have to come from the
  // cache filled by the first seal.
  auto second = sync::encrypt_and_sign_event(pool(), text, cache, me(), peer());
  ASSERT_TRUE(second) << second.error().message;
  // The control: the same call with nothing cached must fail at the fetch, which proves the relay
  // was really out of reach.
  sync::ReceiverKeyCache empty;
  auto uncached = sync::encrypt_and_sign_event(pool(), text, empty, me(), peer());
  ASSERT_FALSE(uncached);
  EXPECT_TRUE(uncached.error().message.starts_with("Failed to fetch public keys: ")) << uncached.error().message;
  // Needed again before the opening, as peer_opens asks the directory for the sender's keys.
  cloud.start();
  // The envelope opens for the receiver.
  auto env = sync::make_envelope("e-1", me(), peer(), *second);
  auto opened = peer_opens(env);
  ASSERT_TRUE(opened) << opened.error().message;
}

TEST_F(TwoAccounts, SealRefusalsInStepOrder) {
  key_age(1 * 24h);
  sync::ReceiverKeyCache cache;
  // A receiver without published keys.
  cloud.forget_sync_keys(peer());
  auto missing = sync::encrypt_and_sign_event(pool(), some_plaintext(me()), cache, me(), peer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sync::SealError::Kind::ReceiverPublicKeysMissing);
  EXPECT_EQ(missing.error().message, fmt::format("receiver_public_keys_missing: 收件人 {} 尚未注册公钥（HTTP 404）", peer()));

  // Without an own ephemeral key the receiver's keys are never asked for.
  ASSERT_TRUE(platform::credential_store().entry("qvx_ai_match_sync_ephemeral", fmt::format("matchmaker_{}", me()))->delete_credential());
  cloud.stop();
  // With the relay stopped a fetch would fail with its own message, so getting the missing key
  // text shows that the own key is looked up first.
  auto no_key = sync::encrypt_and_sign_event(pool(), some_plaintext(me()), cache, me(), peer());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, sync::kMissingKeyText);
  cloud.start();

  // A receiver key of the wrong length fails at the key agreement and stays cached.
  ASSERT_TRUE(sync::store_private_key("ephemeral", me(), crypto::x25519_generate().private_key.view()));
  // Seeding the cache puts a 31 byte key past the fetch, and the empty creation time skips the age
  // check, so the key agreement is the first step that can object.
  sync::ReceiverKeyCache odd{{peer(), sync::CachedReceiverKey{crypto::Bytes(31, 9), ""}}};
  auto short_key = sync::encrypt_and_sign_event(pool(), some_plaintext(me()), odd, me(), peer());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "Invalid receiver public key length");
  EXPECT_TRUE(odd.contains(peer()));
}

TEST_F(TwoAccounts, ExpiredOwnKeyIsRotatedBeforeTheSeal) {
  key_age(91 * 24h);
  crypto::Bytes before = my_public();
  sync::ReceiverKeyCache cache;
  // No separate check is called here: the seal itself finds the own key expired and rotates it
  // first.
  auto sealed = sync::encrypt_and_sign_event(pool(), some_plaintext(me()), cache, me(), peer());
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_EQ(key_version(), 1);
  EXPECT_NE(my_public(), before);
  // Sealed with the new key: it opens against the sender's key as the directory now gives it.
  auto sender = sync::fetch_public_keys(me());
  ASSERT_EQ(sender->ephemeral_public_key, my_public());
  auto own = sync::load_private_key("ephemeral", peer());
  // The views borrow from own and sender, which must both outlive the call below.
  std::vector<crypto::ByteView> own_keys{(*own)->view()}, sender_keys{sender->ephemeral_public_key};
  // Opens with the sender's new key as the only candidate. Going through peer_opens would prove
  // less, as that may also try remembered keys.
  EXPECT_TRUE(sync::open_envelope(sync::make_envelope("e-2", me(), peer(), *sealed), sender->identity_public_key,
                                  own_keys, sender_keys));
}

}  // namespace
}  // namespace corvalen::test
