// The page's commands that start and stop the sync polling task of the logged-in account
// (`start_sync_polling`, `stop_sync_polling`); the task and its rules are in sync/commands/polling.
#pragma once

#include "commands/catalogue.hpp"

namespace corvalen {

void register_sync_polling_commands(Catalogue& catalogue);

}  // namespace corvalen
