// Applying 2,000 received member_created events (one batch of process_pulled_events: idempotency
// check, signature, opening, gate, applier frame, Lamport clock, acknowledgement) to a fresh
// migrated account database, next to the bare cost of the same work in the same run: the
// signature check, key agreement, key derivation and decryption of each envelope, and its
// statements (the ledger look-up, then claim, member row and clock in one transaction). The key
// directory and the acknowledgement are answered by a small server on a loopback port. The ratio
// is printed with its target (1.3). Then the window: a backlog of 2,000 envelopes on the relay
// whose first 500 cannot be processed (validly signed, plaintext not JSON), pulled by complete
// rounds (ten pages of 50, acknowledgement, held-envelope retries) until the genuine 1,500 are
// applied, next to a clean backlog of the same 1,500; that ratio is printed with its target (1.5).
// Nothing is asserted. Run: bench_inbound_apply [rounds].
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/identity.hpp"
#include "paired_timing.hpp"
#include "sync/envelope.hpp"
#include "sync/event_subscriber/processing.hpp"
#include "sync/event_subscriber/pull_round.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_event.hpp"
#include "utils/log.hpp"

namespace {

using namespace corvalen;
namespace fs = std::filesystem;

constexpr int kEvents = 2000;
constexpr std::int64_t kSender = 11;
constexpr std::int64_t kReceiver = 12;

// Opens and migrates receiver_<n>.db and enters both matchmakers. Each caller passes a new n, so
// the ledger of applied events starts empty and the same envelopes can be applied again in every
// round. The caller closes the pool.
db::PoolHandle fresh_database(const fs::path& dir, int n) {
  fs::path file = dir / fmt::format("receiver_{}.db", n);
  auto pool = db::DbPool::open(file);
  if (!pool) bench_timing::die(pool.error());
  if (auto r = db::run_migrations(*pool); !r) bench_timing::die(r.error());
  auto conn = (*pool)->acquire();
  if (!conn) bench_timing::die(conn.error());
  // The receiver comes first, so its row exists when the sender's row names it as parent.
  for (auto [id, parent] : std::vector<std::pair<std::int64_t, std::int64_t>>{{kReceiver, 0}, {kSender, kReceiver}}) {
    // A parent of 0 stands for none: NULLIF(0, 0) stores NULL, while NULLIF(12, 0) stores 12. If
    // the row is already there, just its parent is changed.
    auto r = (*conn)->execute(
        "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, 'm', '红娘', '在职', "
        "NULLIF(?, 0)) ON CONFLICT(id) DO UPDATE SET parent_matchmaker_id = excluded.parent_matchmaker_id",
        id, parent);
    if (!r) bench_timing::die(r.error());
  }
  return *pool;
}

// The relay's pending list of the receiver: paged as the pull asks, marked by the acknowledgement.
class PendingList {
 public:
  // Replaces the whole list, so entries left from an earlier drain do not leak into the next one.
  void load(const std::vector<corvalen::sync::EncryptedSyncEvent>& envelopes) {
    std::lock_guard lock(mutex_);
    pending_ = envelopes;
  }
  // Pages count from 1. Page 3 with a limit of 50 starts at index 100 and ends before 150, and
  // hasMore is true if the list holds more than 150. A page past the end is empty with hasMore
  // false.
  std::string page(std::size_t number, std::size_t limit) {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    const std::size_t start = (number - 1) * limit;
    for (std::size_t i = start; i < std::min(pending_.size(), start + limit); ++i) {
      auto j = pending_[i].to_json();
      j["created_at"] = "2026-01-01T00:00:00Z";
      events.push_back(std::move(j));
    }
    return nlohmann::ordered_json{{"events", events}, {"hasMore", pending_.size() > start + limit}}.dump();
  }
  // Removes the named envelopes and keeps the order of the rest, so later entries move up: once
  // the first 50 are gone, the old index 50 is served at the top of page 1. Unknown ids are
  // ignored; the ids must be strings, or get throws.
  void acknowledge(const nlohmann::json& ids) {
    std::lock_guard lock(mutex_);
    std::set<std::string> gone;
    for (const auto& id : ids) gone.insert(id.get<std::string>());
    std::erase_if(pending_, [&](const auto& e) { return gone.contains(e.event_id); });
  }

 private:
  // Guards pending_, which the server's worker threads read and trim while the main thread loads
  // it.
  std::mutex mutex_;
  std::vector<corvalen::sync::EncryptedSyncEvent> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  set_verified_identity({kReceiver, "admin"});  // the receiving account is the logged-in one
  const fs::path home = bench_timing::make_temp_dir("inbound");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  ::setenv("SYNC_JWT_TOKEN", "bench", 1);

  crypto::RawKeyPair sender_identity = crypto::ed25519_generate();
  crypto::RawKeyPair sender_ephemeral = crypto::x25519_generate();
  crypto::RawKeyPair receiver_ephemeral = crypto::x25519_generate();
  // process_pulled_events is handed no key, so the receiver's private key has to be in the key
  // store before the first batch. The environment set above has to be in place before this call.
  if (!sync::store_private_key("ephemeral", kReceiver, receiver_ephemeral.private_key.view()))
    bench_timing::die("cannot store the receiver's key");

  // The relay's two paths that one batch uses.
  httplib::Server relay;
  // One body answers for every matchmaker id, since the sender is the only party whose keys matter
  // here. The handler captures it by reference, so it must outlive the server thread.
  std::string keys = nlohmann::json{{"identity_public_key", crypto::hex_encode(sender_identity.public_key)},
                                    {"ephemeral_public_key", crypto::hex_encode(sender_ephemeral.public_key)}}
                         .dump();
  relay.Get(R"(/api/sync/public-keys/\d+)",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(keys, "application/json"); });
  PendingList pending;
  // Parsing without exceptions turns a malformed body into a discarded value, which fails
  // is_object and removes nothing. The list stays empty until the first drain, so acknowledgements
  // of the direct batches have nothing to remove either.
  relay.Patch("/api/sync/events/batch", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("event_ids")) pending.acknowledge(body["event_ids"]);
    res.set_content(R"({"updated":0})", "application/json");
  });
  // The request must carry numeric page and limit values, because stoul throws on anything else.
  relay.Get("/api/sync/events", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pending.page(std::stoul(req.get_param_value("page")), std::stoul(req.get_param_value("limit"))),
                    "application/json");
  });
  // Binding before the thread starts makes the system-chosen port known here, in time for the URL
  // set below.
  int port = relay.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { relay.listen_after_bind(); });
  ::setenv("CLOUD_PROXY_URL", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);

  // Everything is sealed ahead of the timers, and the same list serves all rounds, each against
  // its own database.
  std::vector<sync::EncryptedSyncEvent> envelopes;
  for (int i = 0; i < kEvents; ++i) {
    nlohmann::json data{{"client_uid", crypto::uuid_v4()}, {"name", fmt::format("客户{}", i)},
                        {"gender", "female"}, {"matchmaker_id", kSender}, {"id", i + 1}};
    auto event = sync::new_sync_event("member_created", std::move(data), kSender);
    // Clocks rise from 1 to 2000 in list order, which the clock arithmetic of the bare loop relies
    // on.
    event.lamport_clock = i + 1;
    auto sealed = sync::seal_payload(*sync::serialize_sync_event(event), sender_ephemeral.private_key.view(),
                                     receiver_ephemeral.public_key, sender_identity.private_key.view());
    if (!sealed) bench_timing::die(sealed.error());
    envelopes.push_back(sync::make_envelope(event.event_id, kSender, kReceiver, *sealed));
  }

  // Numbers the database files across the whole run. With 3 rounds the untimed batch takes 0, the
  // timed batches 1 to 6 and the drains 7 to 12.
  int database = 0;
  // One untimed batch first: the owner's field-key derivation is memoised for the process.
  {
    auto pool = fresh_database(home, database++);
    std::vector<sync::EncryptedSyncEvent> one(envelopes.begin(), envelopes.begin() + 1);
    (void)sync::process_pulled_events(pool, kReceiver, one, "Bench");
    pool->close_and_wait();
  }

  std::vector<double> full, bare;
  // Keeps the count of the last round; it is printed beside kEvents, so a shortfall shows in the
  // output.
  std::uint64_t applied = 0;
  for (int r = 0; r < rounds; ++r) {
    auto pool = fresh_database(home, database++);
    // The timer covers the call alone; creating, migrating and closing the database stay outside
    // it.
    full.push_back(bench_timing::time_ms([&] {
      auto summary = sync::process_pulled_events(pool, kReceiver, envelopes, "Bench");
      if (!summary) bench_timing::die(summary.error());
      applied = summary->applied;
    }));
    pool->close_and_wait();

    auto raw = fresh_database(home, database++);
    // Runs right after the full batch of the same round, so a change in machine load tends to
    // touch both figures.
    bare.push_back(bench_timing::time_ms([&] {
      auto conn = raw->acquire();
      if (!conn) bench_timing::die(conn.error());
      std::int64_t clock = 0;
      for (const auto& envelope : envelopes) {
        auto blob = *crypto::hex_decode(envelope.encrypted_payload);
        auto signature = *crypto::hex_decode(envelope.signature);
        if (!crypto::ed25519_verify(sender_identity.public_key, blob, signature)) bench_timing::die("verify");
        // The secret is the same for every envelope because the keys are fixed, but it is worked
        // out each time so that the bare cost holds one agreement per event.
        auto shared = crypto::x25519_shared(receiver_ephemeral.private_key, sender_ephemeral.public_key);
        auto key = crypto::hkdf_sha256_key(shared->view(), crypto::as_bytes(sync::kEnvelopeKeySalt), {});
        // The overhead is what nonce and tag add, so the buffer has exactly the length of the
        // plaintext.
        std::string plain(blob.size() - sync::kEnvelopeOverhead, '\0');
        if (!crypto::aead_open_into(crypto::Aead::ChaCha20Poly1305, *key, crypto::ByteView(blob).first(12),
                                    crypto::ByteView(blob).subspan(12),
                                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size())))
          bench_timing::die("open");
        auto event = nlohmann::json::parse(plain);
        const auto& data = event["data"];
        (void)(*conn)->query_int("SELECT 1 FROM applied_sync_events WHERE event_id = ? LIMIT 1", envelope.event_id);
        // The ledger claim and the member row commit together; the clock row below follows as a
        // statement of its own.
        auto tx = db::Transaction::begin(**conn);
        if (!tx) bench_timing::die(tx.error());
        (void)(*conn)->execute(
            "INSERT INTO applied_sync_events (event_id, sender_id, event_type, member_id, client_uid, lamport_clock) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(event_id) DO NOTHING",
            envelope.event_id, kSender, "member_created", data["id"].get<std::int64_t>(),
            data["client_uid"].get<std::string>(), event["lamport_clock"].get<std::int64_t>());
        (void)(*conn)->execute("INSERT INTO members (name, gender, client_uid, matchmaker_id) VALUES (?, ?, ?, ?)",
                               data["name"].get<std::string>(), data["gender"].get<std::string>(),
                               data["client_uid"].get<std::string>(), kSender);
        if (auto done = tx->commit(); !done) bench_timing::die(done.error());
        // The Lamport rule: take the larger clock, then add one. Starting at 0, event clock 1
        // gives 2, event clock 2 gives 3, and the 2000th event leaves 2001.
        clock = std::max(clock, event["lamport_clock"].get<std::int64_t>()) + 1;
        (void)(*conn)->execute(
            "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) VALUES (?, ?, datetime('now')) "
            "ON CONFLICT(matchmaker_id) DO UPDATE SET lamport_clock = excluded.lamport_clock",
            kReceiver, clock);
      }
    }));
    raw->close_and_wait();
  }
  // The window: complete rounds until the genuine 1,500 are applied.
  std::vector<sync::EncryptedSyncEvent> junk;
  // Sealed with the genuine keys, so signature and decryption succeed and the failure comes at the
  // JSON. Distinct ids let acknowledge tell the envelopes apart.
  for (int i = 0; i < 500; ++i) {
    auto sealed = sync::seal_payload("not json {", sender_ephemeral.private_key.view(), receiver_ephemeral.public_key,
                                     sender_identity.private_key.view());
    if (!sealed) bench_timing::die(sealed.error());
    junk.push_back(sync::make_envelope(fmt::format("junk-{}", i), kSender, kReceiver, *sealed));
  }
  const std::vector<sync::EncryptedSyncEvent> genuine(envelopes.begin(), envelopes.begin() + 1500);
  // The junk goes in front: at 50 a page it fills the first ten pages, so a genuine event is first
  // met on page eleven unless entries ahead of it have been acknowledged.
  std::vector<sync::EncryptedSyncEvent> backlog = junk;
  backlog.insert(backlog.end(), genuine.begin(), genuine.end());
  int backlog_rounds = 0, clean_rounds = 0;
  // Loads the list and a fresh database untimed, then times rounds until 1,500 events are applied.
  // Returns the milliseconds and leaves the number of rounds in rounds_taken.
  auto drain = [&](const std::vector<sync::EncryptedSyncEvent>& list, int& rounds_taken) {
    auto pool = fresh_database(home, database++);
    pending.load(list);
    double ms = bench_timing::time_ms([&] {
      std::uint64_t total = 0;
      // Counting from 1 means the break leaves the number of rounds actually run. Running out
      // after 20 leaves 21, but then the total is short and the check below ends the program, so
      // 21 is not printed.
      for (rounds_taken = 1; rounds_taken <= 20; ++rounds_taken) {
        auto summary = sync::poll_and_apply_events(pool, kReceiver);
        if (!summary) bench_timing::die(summary.error());
        total += summary->applied;
        // The goal is the genuine count for both lists, as the 500 extra envelopes of the backlog
        // cannot be applied.
        if (total >= genuine.size()) break;
      }
      if (total < genuine.size()) bench_timing::die(fmt::format("only {} of {} applied", total, genuine.size()));
    });
    pool->close_and_wait();
    return ms;
  };
  std::vector<double> with_junk, clean;
  for (int r = 0; r < rounds; ++r) {
    // The round counters are overwritten on each pass, so the printed ones belong to the last pass
    // while the times are medians.
    with_junk.push_back(drain(backlog, backlog_rounds));
    clean.push_back(drain(genuine, clean_rounds));
  }

  // listen_after_bind returns once the server is stopped, so stopping has to come before the join,
  // which would otherwise wait forever. The join must happen before serving is destroyed, since
  // destroying a joinable thread terminates the program.
  relay.stop();
  serving.join();
  std::error_code ignored;
  // The error_code form keeps a failed clean-up from throwing and losing the figures printed
  // below.
  fs::remove_all(home, ignored);

  double full_ms = bench_timing::median(full);
  double bare_ms = bench_timing::median(bare);
  fmt::print("applied {} of {} received member events per batch\n", applied, kEvents);
  // Events per second from batch milliseconds: 2,000 events in 800 ms are 2000 * 1000 / 800 =
  // 2,500.
  fmt::print("process_pulled_events: {:.1f} ms, {:.0f} events/s\n", full_ms, kEvents * 1000.0 / full_ms);
  fmt::print("bare opening + statements: {:.1f} ms, {:.0f} events/s\n", bare_ms, kEvents * 1000.0 / bare_ms);
  fmt::print("ratio {:.2f} (target within 1.3)\n", full_ms / bare_ms);
  double junk_ms = bench_timing::median(with_junk);
  double clean_ms = bench_timing::median(clean);
  fmt::print("backlog of 2000 with 500 unprocessable in front: 1500 genuine applied in {:.1f} ms ({} rounds)\n",
             junk_ms, backlog_rounds);
  fmt::print("clean backlog of 1500: applied in {:.1f} ms ({} rounds)\n", clean_ms, clean_rounds);
  // Both sides apply the same 1,500 events, so anything above 1 is the price of the junk in front.
  fmt::print("ratio {:.2f} (target within 1.5)\n", junk_ms / clean_ms);
  return 0;
}
