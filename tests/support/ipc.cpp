/*
 * Turns the dispatcher's callback into a blocking call: the callback fulfils a promise and the
 * caller waits on its future.
 */
#include "support/ipc.hpp"

#include <future>

#include "domain/ai_throttle.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "domain/pool.hpp"
#include "sync/polling_state.hpp"

namespace corvalen::test {

IpcReply invoke(const Catalogue& catalogue, AppHandle& app, std::string_view command, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invocation inv{std::string(command), std::move(args), false,
                 [promise](Reply r) { promise->set_value(std::move(r)); }};
  // An unknown command must return here, since waiting for a reply that never comes would block
  // forever.
  if (!invoke_handler(catalogue, app, std::move(inv))) {
    auto v = nlohmann::json(command_not_found(command));
    return {false, v, v.dump()};
  }
  Reply r = future.get();
  // nlohmann::json sorts object keys, so the wire text is dumped from the reply's own value
  // instead.
  return {r.ok, nlohmann::json(r.value), r.value.dump()};
}

IpcReply invoke(AppHandle& app, std::string_view command, nlohmann::json args) {
  return invoke(command_catalogue(), app, command, std::move(args));
}

TestApp::TestApp() {
  hand_device_id_to_key_custody();
  shared_pool = std::make_shared<SharedPool>();
  throttle = std::make_shared<AiThrottle>();
  polling_state = std::make_shared<PollingState>();
}

}  // namespace corvalen::test
