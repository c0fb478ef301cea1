// The page's two commands over the process's cloud-salt cache (domain/salt): get_salt_status
// reports the cached salt, clear_cloud_salt empties the cache. Both only touch memory and run
// inline; thread-safe through the cache's own lock.
#pragma once

namespace corvalen {

class Catalogue;

// get_salt_status, clear_cloud_salt.
void register_salt_state_commands(Catalogue& catalogue);

}  // namespace corvalen
