// A staff account logged in as the page leaves it, with sync keys for itself and its parent (the
// administrator) in this process's credential store and published on the relay of corvalen-cloud;
// helpers build member events, queue them the way the publish path does, read queue rows and
// receipts straight from the account database, and open what the relay holds for the parent with
// the parent's keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clients/clients_fixture.hpp"
#include "runtime/task_owner.hpp"
#include "sync/envelope_opening.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_event.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {

struct QueueRow {
  std::int64_t receiver_id = 0;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::string> reason, last_error, next_attempt_at, quarantined_at, claimed_at, handover_uid;
  std::optional<std::int64_t> handover_receiver;
  std::int64_t custody_gen = 0;
};

struct Receipt {
  std::string state;
  std::optional<std::string> reason;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> member_id;
  std::optional<std::string> event_id;
};

class Outbound : public Agency {
 protected:
  void SetUp() override {
    Agency::SetUp();
    login(staff());
    // The login's background work (the key warm-up, the escrow upload) reads the environment that
    // keys_for changes, and getenv beside setenv is a race: it ends before the keys are made.
    ASSERT_TRUE(runtime::account_tasks().cancel_and_join(std::chrono::seconds(120)));
    matchmaker_row(parent(), "王管理", std::nullopt);
    matchmaker_row(me(), "李红娘", parent());
    keys_for(me(), staff().token);
    keys_for(parent(), admin().token);
  }

  std::int64_t me() const { return staff().matcher_db_id; }
  std::int64_t parent() const { return admin().matcher_db_id; }
  std::int64_t sibling() const { return staff(1).matcher_db_id; }

  void keys_for(std::int64_t id, const std::string& token) {
    auto identity = crypto::ed25519_generate();
    auto ephemeral = crypto::x25519_generate();
    ASSERT_TRUE(sync::store_private_key("identity", id, identity.private_key.view()));
    ASSERT_TRUE(sync::store_private_key("ephemeral", id, ephemeral.private_key.view()));
    ScopedEnv as(std::string("SYNC_JWT_TOKEN"), token);
    ASSERT_TRUE(sync::upload_public_keys(identity.public_key, ephemeral.public_key, id));
  }

  // A member row of `owner` with `client_uid`.
  void member(const std::string& client_uid, std::int64_t owner) {
    exec("INSERT INTO members (matchmaker_id, name, client_uid) VALUES (?, '客户', ?)", owner, client_uid);
  }
  void custody_mark(const std::string& client_uid, std::int64_t generation) {
    exec("INSERT OR REPLACE INTO client_backfill_marks (client_uid, backfill_version) VALUES (?, ?)", client_uid,
         generation);
  }

  sync::SyncEvent member_event(const std::string& client_uid, std::int64_t owner,
                               std::string type = "member_created") {
    return sync::new_sync_event(type, {{"client_uid", client_uid}, {"id", 5}, {"matchmaker_id", owner}, {"name", "客户"}},
                                me());
  }

  // Stamps and queues `event` for `receiver` the way the publish path does; returns its plaintext.
  std::string queue(sync::SyncEvent& event, std::int64_t receiver,
                    const std::optional<sync::HandoverGate>& gate = std::nullopt) {
    auto conn = pool()->acquire();
    EXPECT_TRUE(conn);
    auto lamport = sync::increment_lamport_clock(**conn, me());
    EXPECT_TRUE(lamport);
    auto queued = sync::enqueue_outbound_event(**conn, event, receiver, lamport.value_or(1), gate);
    EXPECT_TRUE(queued && queued->queued) << (queued ? std::string("not queued") : queued.error().message);
    return queued ? queued->plaintext : std::string();
  }
  std::string queue_member(const std::string& client_uid, std::int64_t receiver) {
    member(client_uid, me());
    auto event = member_event(client_uid, me());
    queue(event, receiver);
    return event.event_id;
  }

  std::optional<QueueRow> row(const std::string& event_id) {
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT receiver_id, payload, attempts, reason, last_error, next_attempt_at, quarantined_at, claimed_at, "
        "awaiting_handover_uid, awaiting_handover_receiver_id, custody_gen FROM sync_deferred_events WHERE event_id = ?");
    EXPECT_TRUE(st);
    st->bind_all(event_id);
    auto r = st->step();
    EXPECT_TRUE(r);
    if (!r || !*r) return std::nullopt;
    return QueueRow{st->get_int(0),      st->get_text(1),      st->get_int(2),      st->get_opt_text(3),
                    st->get_opt_text(4), st->get_opt_text(5),  st->get_opt_text(6), st->get_opt_text(7),
                    st->get_opt_text(8), st->get_opt_int(9),   st->get_int(10)};
  }
  std::int64_t queued_rows() { return integer("SELECT COUNT(*) FROM sync_deferred_events").value_or(-1); }

  std::optional<Receipt> receipt(const std::string& client_uid, std::int64_t receiver) {
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT state, reason, attempts, member_id, event_id FROM client_delivery_states "
        "WHERE client_uid = ? AND receiver_id = ?");
    st->bind_all(client_uid, receiver);
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    return Receipt{st->get_text(0), st->get_opt_text(1), st->get_int(2), st->get_opt_int(3), st->get_opt_text(4)};
  }

  // Lets a scheduled or claimed row be tried now.
  void make_due(const std::string& event_id) {
    exec("UPDATE sync_deferred_events SET next_attempt_at = NULL, claimed_at = NULL WHERE event_id = ?", event_id);
  }

  // The envelopes the relay holds for the parent, read with the parent's token.
  std::vector<sync::EncryptedSyncEvent> parent_inbox() {
    http::Request request;
    request.url = fmt::format("{}/api/sync/events?receiver_id={}&processed=false&limit=500&page=1", cloud.base_url(),
                              parent());
    request.headers = {{"Authorization", "Bearer " + admin().token}};
    request.timeout = std::chrono::seconds(10);
    auto reply = http::shared_http_client().send(request);
    EXPECT_TRUE(reply && reply->ok()) << (reply ? reply->body : reply.error().message);
    std::vector<sync::EncryptedSyncEvent> out;
    if (!reply || !reply->ok()) return out;
    auto page = nlohmann::json::parse(reply->body);
    for (const auto& item : page["events"]) out.push_back(*sync::EncryptedSyncEvent::from_json(item));
    return out;
  }
  // The parent's device opening an envelope with its own keys.
  std::expected<sync::SyncEvent, sync::OpenError> parent_opens(const sync::EncryptedSyncEvent& envelope) {
    auto sender = sync::fetch_public_keys(me());
    EXPECT_TRUE(sender);
    return sync::open_received_envelope(parent(), envelope, sender->identity_public_key, sender->ephemeral_public_key);
  }
};

}  // namespace corvalen::test
