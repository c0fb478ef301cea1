/*
 * Connects two page commands directly to the shared salt cache; neither takes arguments, and each
 * replies with the cache call's own result.
 */
#include "commands/cloud_salt/salt_state.hpp"

#include "commands/catalogue.hpp"
#include "domain/salt.hpp"

namespace corvalen {

void register_salt_state_commands(Catalogue& catalogue) {
  catalogue.add("get_salt_status", CommandKind::Inline, [](CommandCall&) { return reply_with(cached_salt_status()); });
  catalogue.add("clear_cloud_salt", CommandKind::Inline, [](CommandCall&) { return reply_with(clear_cached_salt()); });
}

}  // namespace corvalen
