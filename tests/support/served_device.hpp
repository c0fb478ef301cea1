// One device as a user runs it: a `corvalen --serve` process with its own data and configuration
// folders, file credential store, no single-instance claim and its own bridge token, pointed at a running
// corvalen-cloud. Several can run side by side, each logged in as its own account. The process is
// killed when the handle ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {

class ServedDevice {
 public:
  // Starts the process (ADD_FAILURE when it prints no address).
  explicit ServedDevice(const CloudStandIn& cloud);
  // The same with the cloud reached at `cloud_url` (a proxy in front of the stand-in).
  explicit ServedDevice(const std::string& cloud_url);

  // set_auth_token with the account's token, then init_user_db, as the page does after login.
  void login(const CloudAccount& account);
  // One command through the bridge; its reply value (null when the bridge refused it, with ADD_FAILURE).
  nlohmann::json ipc(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // One request body as it is sent, with the bridge token; the status and body of the answer
  // (status 0 when none came).
  struct RawReply {
    int status = 0;
    std::string body;
  };
  RawReply post(const std::string& command, const std::string& body);
  // The same for a call that may go unanswered (the process killed meanwhile): none then.
  std::optional<nlohmann::json> try_ipc(const std::string& command, const nlohmann::json& args);

  // Ends the process with SIGKILL, as a crash or a power cut would, and starts it again on the same
  // data and configuration folders (a new bridge port); the caller logs in again as the page does
  // after a start.
  void kill_and_restart();
  // The two halves of that: the process ended with SIGKILL (the device switched off, its data
  // left as it was), and started again on the same folders.
  void kill();
  void restart();

  // The application data folder of this device.
  std::filesystem::path data_dir() const;
  // The folder holding its data, configuration and credential store folders.
  const std::filesystem::path& home() const { return home_.path(); }
  ChildProcess& process() { return *process_; }
  // The bridge's port and the token its requests carry ("Authorization: Bearer {token}").
  int port() const { return port_; }
  static std::string bridge_token();

 private:
  void start();

  TempDir home_;
  std::string cloud_url_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvalen::test
