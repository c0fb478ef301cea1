// Driving commands the way the page does: a command name and a JSON argument object through the
// dispatcher, waiting for the one reply.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace corvalen::test {

struct IpcReply {
  bool ok;
  nlohmann::json value;  // the result, or the rejection value
  std::string wire;      // the reply as the page receives it, member order kept
};

// Invokes through the process catalogue; an unknown name gives the not-found rejection.
IpcReply invoke(AppHandle& app, std::string_view command, nlohmann::json args = nlohmann::json::object());
// The same against a given catalogue.
IpcReply invoke(const Catalogue& catalogue, AppHandle& app, std::string_view command,
                nlohmann::json args = nlohmann::json::object());

// An AppHandle with the three managed states registered and the device id handed to the key
// custody, as after start-up.
class TestApp : public HeadlessAppHandle {
 public:
  TestApp();
};

}  // namespace corvalen::test
