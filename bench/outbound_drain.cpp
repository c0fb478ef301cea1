// Draining 2,000 queued member events to the relay of a local corvalen-cloud, next to the bare cost
// of what the drain cannot avoid, measured in the same run against the same relay: sealing each
// event for the receiver and one upload request per event. The drain adds the claim, the gates,
// the queue payload decryption, the receipt and the ledger around them; the target is at most
// 1.5 times the bare cost. Figures are printed, nothing is asserted.
// Run: bench_outbound_drain [events] (corvalen-cloud is taken from the build folder).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/ai_throttle.hpp"
#include "commands/app_handle.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "domain/identity.hpp"
#include "cloud_process.hpp"
#include "domain/pool.hpp"
#include "paired_timing.hpp"
#include "sync/envelope.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/polling_state.hpp"
#include "sync/sync_hooks/deferred.hpp"
#include "sync/sync_hooks/outbound.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace fs = std::filesystem;
using namespace corvalen;
using bench_timing::die;

namespace {

struct Keys {
  crypto::RawKeyPair identity = crypto::ed25519_generate();
  crypto::RawKeyPair ephemeral = crypto::x25519_generate();
};

void publish_keys(std::int64_t id, const Keys& keys, const std::string& token) {
  if (!sync::store_private_key("identity", id, keys.identity.private_key.view()) ||
      !sync::store_private_key("ephemeral", id, keys.ephemeral.private_key.view()))
    die("storing keys failed");
  ::setenv("SYNC_JWT_TOKEN", token.c_str(), 1);
  if (auto r = sync::upload_public_keys(keys.identity.public_key, keys.ephemeral.public_key, id); !r) die(r.error());
}

sync::SyncEvent member_event(const std::string& client_uid, std::int64_t owner) {
  nlohmann::json data = {{"client_uid", client_uid}, {"id", 1},          {"matchmaker_id", owner},
                         {"name", "王小明"},          {"gender", "male"}, {"notes", std::string(800, 'n')}};
  return sync::new_sync_event("member_created", std::move(data), owner);
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  auto home = bench_timing::make_temp_dir("outbound-drain");
  auto binary = bench_cloud::cloud_binary();
  fs::create_directories(home / "cloud");
  bench_cloud::Cloud cloud(binary, home / "cloud");
  auto tenant = nlohmann::json::parse(cloud.cli("tenant create --admin 王管理 --staff 李红娘"));
  const std::int64_t admin = tenant["admin"]["matcherDbId"];
  const std::int64_t staff = tenant["staff"][0]["matcherDbId"];
  const std::string admin_token = tenant["admin"]["token"];
  const std::string staff_token = tenant["staff"][0]["token"];

  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  ::setenv("CLOUD_PROXY_URL", cloud.url().c_str(), 1);
  log::init(home / "logs");
  hand_device_id_to_key_custody();
  set_verified_identity(VerifiedIdentity{staff, "staff"});
  HeadlessAppHandle app;
  app.shared_pool = std::make_shared<SharedPool>();
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();
  if (auto r = init_user_db(app, staff, admin); !r) die("login failed: " + r.error().to_string());
  auto pool = *get_pool(*app.shared_pool);

  Keys staff_keys, admin_keys;
  publish_keys(admin, admin_keys, admin_token);
  publish_keys(staff, staff_keys, staff_token);  // the sender's token stays in force from here on
  {
    auto conn = *pool->acquire();
    (void)conn->execute("INSERT OR REPLACE INTO matchmakers (id, name, role, parent_matchmaker_id) VALUES (?, ?, '红娘', NULL)",
                        admin, "王管理");
    (void)conn->execute("INSERT OR REPLACE INTO matchmakers (id, name, role, parent_matchmaker_id) VALUES (?, ?, '红娘', ?)",
                        staff, "李红娘", admin);
  }

  // The bare cost: each event sealed for the receiver and uploaded once, nothing around it.
  double bare_ms = bench_timing::time_ms([&] {
    for (int i = 0; i < events; ++i) {
      auto event = member_event(crypto::uuid_v4(), staff);
      event.lamport_clock = i + 1;
      auto plaintext = *sync::serialize_sync_event(event);
      auto sealed = sync::seal_payload(plaintext, staff_keys.ephemeral.private_key.view(),
                                       admin_keys.ephemeral.public_key, staff_keys.identity.private_key.view());
      if (!sealed) die(sealed.error());
      if (auto up = sync::upload_encrypted_event(event.event_id, staff, admin, sealed->blob, sealed->signature, 1); !up)
        die(up.error().message);
    }
  });

  // The same number of member events queued as the publish path queues them (not timed).
  {
    auto conn = *pool->acquire();
    (void)conn->exec("BEGIN");
    for (int i = 0; i < events; ++i) {
      std::string uid = crypto::uuid_v4();
      (void)conn->execute("INSERT INTO members (matchmaker_id, name, client_uid) VALUES (?, '客户', ?)", staff, uid);
      auto event = member_event(uid, staff);
      auto lamport = sync::increment_lamport_clock(*conn, staff);
      auto queued = sync::enqueue_outbound_event(*conn, event, admin, *lamport);
      if (!queued || !queued->queued) die("queueing failed");
    }
    (void)conn->exec("COMMIT");
  }

  sync::DrainSummary total;
  int runs = 0;
  double drain_ms = bench_timing::time_ms([&] {
    while (total.delivered < static_cast<std::uint64_t>(events)) {
      auto summary = sync::drain_outbound_queue(std::chrono::minutes(10), pool, staff);
      if (!summary) die(summary.error());
      if (summary->delivered == 0) die(fmt::format("a drain delivered nothing: {} failed", summary->failed));
      total.delivered += summary->delivered;
      ++runs;
    }
  });

  // The figures of this machine before the drain settled its delivered rows in batches (each row
  // had a transaction of its own), measured at a load of about 5.
  constexpr double kBareBefore = 1509;
  constexpr double kDrainBefore = 566;
  std::printf("events                                  %8d (%d drain runs of at most 200 claims)\n", events, runs);
  std::printf("bare seal + one upload request each     %8.0f ms  %8.0f events/s  (before: %.0f events/s; target at "
              "least 300)\n",
              bare_ms, events / bare_ms * 1000, kBareBefore);
  std::printf("drain_outbound_queue                    %8.0f ms  %8.0f events/s  (before: %.0f events/s)\n", drain_ms,
              events / drain_ms * 1000, kDrainBefore);
  std::printf("drain / bare                            %8.2fx   (target at most 1.50x; before: %.2fx)\n",
              drain_ms / bare_ms, kBareBefore / kDrainBefore);
  (void)close_user_db(*app.shared_pool, *app.polling_state);
  fs::remove_all(home);
  return 0;
}
