#include "sync/commands/polling_commands.hpp"

#include "sync/commands/polling.hpp"

namespace corvalen {

void register_sync_polling_commands(Catalogue& catalogue) {
  catalogue.add("start_sync_polling", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto account = call.args.required<std::int64_t>("matchmakerId");
    call.shared_pool();  // the states must be registered, as for every command that declares them
    PollingState& polling = call.polling_state();
    AppHandle* app = &call.app;  // the shell's handle lives as long as the process
    sync::PollingLoopInputs inputs{app->shared_pool, account,
                                   [app](std::string_view event, const nlohmann::json& payload) {
                                     app->emit(event, payload);
                                   }};
    return reply_with(sync::start_sync_polling(polling, std::move(inputs)));
  });
  catalogue.add("stop_sync_polling", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    return ReplyJson(sync::stop_sync_polling(call.polling_state()));
  });
}

}  // namespace corvalen
