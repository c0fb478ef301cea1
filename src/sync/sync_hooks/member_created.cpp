#include "sync/sync_hooks/member_created.hpp"

namespace corvalen::sync {

void spawn_member_sync_hook(db::PoolHandle pool, nlohmann::json payload, std::int64_t sender_id,
                            std::int64_t receiver_id) {
  // Sealing and publishing the event belong to the sync core (envelopes, keys, publisher), which
  // this build does not carry yet; the member stays in the database and the backfill delivers it.
  (void)pool;
  (void)payload;
  (void)sender_id;
  (void)receiver_id;
}

}  // namespace corvalen::sync
