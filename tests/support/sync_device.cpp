/*
 * Plays one device against the relay by running the real sync functions under that device's
 * environment. The steps call use(), which switches process-wide variables, so keys and requests
 * belong to whichever device is in use. Sending runs from serializing through seal_plaintext() to
 * upload(); receiving runs from pull() through open() to acknowledge(). Sender and receiver both
 * need published keys before anything is sealed. The two functions at the end run a whole drain or
 * pull round on a pool instead.
 */
#include "support/sync_device.hpp"

#include <gtest/gtest.h>

#include "domain/http.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_hooks/deferred.hpp"

namespace corvalen::test {

// Calls nest, as when send() reaches upload(): each scope puts back what it found, so an inner one
// of the same device changes nothing for the outer. Scopes of two devices must end in reverse
// order, or stale values come back.
std::unique_ptr<SyncDevice::InUse> SyncDevice::use() const {
  return std::unique_ptr<InUse>(new InUse{{"XDG_DATA_HOME", (home_.path() / "data").string()},
                                          {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                          {"CORVALEN_CREDENTIAL_STORE", "file"},
                                          {"SYNC_JWT_TOKEN", account_.token}});
}

// The private halves are stored before the public ones are published, so that no peer can seal for
// a key this device does not hold yet.
void SyncDevice::make_keys() const {
  auto on = use();
  auto identity = crypto::ed25519_generate();
  auto ephemeral = sync::generate_key_pair();
  ASSERT_TRUE(sync::store_private_key("identity", id(), identity.private_key.view()));
  ASSERT_TRUE(sync::store_private_key("ephemeral", id(), ephemeral.private_key.view()));
  ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, id()));
}

void SyncDevice::publish_keys() const {
  auto on = use();
  auto identity = sync::load_identity_keypair(id());
  auto ephemeral = sync::load_ephemeral_keypair(id());
  ASSERT_TRUE(identity && ephemeral);
  ASSERT_TRUE(sync::upload_public_keys(identity->public_key, *ephemeral, id()));
}

void SyncDevice::rotate() const {
  auto on = use();
  // Must come before the store below, which puts the new key under the same name, "ephemeral".
  ASSERT_TRUE(sync::archive_ephemeral_key(id()));
  auto ephemeral = sync::generate_key_pair();
  ASSERT_TRUE(sync::store_private_key("ephemeral", id(), ephemeral.private_key.view()));
  auto identity = sync::load_identity_keypair(id());
  ASSERT_TRUE(identity);
  ASSERT_TRUE(sync::upload_public_keys(identity->public_key, ephemeral.public_key, id()));
}

sync::EncryptedSyncEvent SyncDevice::send(sync::SyncEvent event, std::int64_t receiver) const {
  auto on = use();
  // Counts up before stamping: the first event carries 1, the second 2. send_plaintext() leaves
  // the clock alone.
  event.lamport_clock = ++clock_;
  auto plaintext = sync::serialize_sync_event(event);
  EXPECT_TRUE(plaintext);
  return send_plaintext(event.event_id, *plaintext, receiver);
}

sync::EncryptedSyncEvent SyncDevice::send_plaintext(const std::string& event_id, const std::string& plaintext,
                                                    std::int64_t receiver) const {
  auto envelope = seal_plaintext(event_id, plaintext, receiver);
  upload(envelope);
  return envelope;
}

sync::EncryptedSyncEvent SyncDevice::seal_plaintext(const std::string& event_id, const std::string& plaintext,
                                                    std::int64_t receiver) const {
  auto on = use();
  // Looked up on each call, so an envelope sealed after the receiver's rotate() uses the new key.
  auto keys = sync::fetch_receiver_public_keys(receiver);
  EXPECT_TRUE(keys) << keys.error();
  auto own = sync::load_private_key("ephemeral", id());
  auto identity = sync::load_private_key("identity", id());
  EXPECT_TRUE(own && *own && identity && *identity);
  auto sealed = sync::seal_payload(plaintext, (*own)->view(), keys->ephemeral_public_key, (*identity)->view());
  EXPECT_TRUE(sealed) << sealed.error();
  return sync::make_envelope(event_id, id(), receiver, *sealed);
}

// Sends with this device's token, whatever sender_id the envelope names. The envelope holds hex
// text; the upload takes bytes.
void SyncDevice::upload(const sync::EncryptedSyncEvent& envelope) const {
  auto on = use();
  auto blob = crypto::hex_decode(envelope.encrypted_payload);
  auto signature = crypto::hex_decode(envelope.signature);
  auto r = sync::upload_encrypted_event(envelope.event_id, envelope.sender_id, envelope.receiver_id, *blob,
                                        *signature, 3);
  EXPECT_TRUE(r) << r.error().message;
}

// Marks nothing as processed, so a second call can return the same envelopes. An entry that does
// not parse fails the test and is left out.
std::vector<sync::EncryptedSyncEvent> SyncDevice::pull() const {
  auto on = use();
  auto reply = send_relay_request(
      "GET", "/api/sync/events?receiver_id=" + std::to_string(id()) + "&processed=false&limit=50&page=1");
  EXPECT_TRUE(reply && reply->ok());
  std::vector<sync::EncryptedSyncEvent> out;
  if (!reply) return out;
  auto page = nlohmann::json::parse(reply->body);
  for (const auto& e : page["events"]) {
    auto envelope = sync::EncryptedSyncEvent::from_json(e);
    EXPECT_TRUE(envelope) << envelope.error();
    if (envelope) out.push_back(*envelope);
  }
  return out;
}

// A refusal to open is returned rather than failed, so a test can expect one; a failed key lookup
// does fail the test.
std::expected<sync::SyncEvent, sync::OpenError> SyncDevice::open(const sync::EncryptedSyncEvent& envelope) const {
  auto on = use();
  auto sender = sync::fetch_receiver_public_keys(envelope.sender_id);
  EXPECT_TRUE(sender) << sender.error();
  return sync::open_received_envelope(id(), envelope, sender->identity_public_key, sender->ephemeral_public_key);
}

void SyncDevice::acknowledge(const std::vector<std::string>& ids) const {
  auto on = use();
  auto reply = send_relay_request("PATCH", "/api/sync/events/batch", nlohmann::json{{"event_ids", ids}}.dump());
  EXPECT_TRUE(reply && reply->ok());
}

// Puts no device in use: the environment is whatever the caller's scope has set.
std::uint64_t drain_queue(const db::PoolHandle& pool, std::int64_t account) {
  auto summary = sync::drain_outbound_queue(std::chrono::nanoseconds::max(), pool, account);
  EXPECT_TRUE(summary) << (summary ? "" : summary.error());
  return summary ? summary->delivered : 0;
}

std::uint64_t pull_and_apply(const db::PoolHandle& pool, std::int64_t account) {
  auto summary = sync::poll_and_apply_events(pool, account);
  EXPECT_TRUE(summary) << (summary ? "" : summary.error());
  // A failed round counts as 0 here, so only the check above reports it.
  EXPECT_EQ(summary ? summary->failed + summary->rejected : 0, 0u);
  return summary ? summary->applied : 0;
}

}  // namespace corvalen::test
