// The page's read-only commands of the sync panel: `get_sync_status` (the account's clock, apply
// outcome, outbound queue, parent edge and undelivered clients) and `get_conflict_history` (the
// conflict log, newest first). Both fail with a message text; the reads live in
// sync/commands/status and sync/commands/history.
#pragma once

#include "commands/catalogue.hpp"

namespace corvalen {

void register_sync_status_commands(Catalogue& catalogue);

}  // namespace corvalen
