/*
 * Runs the `corvalen` binary as a child process and talks to it over HTTP on the loopback address.
 * start() launches it on the temporary home folder and the stored cloud address, then reads the
 * port from its ready line; requests then go to that port as POSTs carrying the bearer token.
 * ipc() turns a missing answer into a test failure, while try_ipc() hands it back as an empty
 * optional. A kill leaves the home folder in place, so a restart finds the same data.
 */
#include "support/served_device.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/paths.hpp"

namespace corvalen::test {
namespace {

constexpr const char* kBridgeToken = "device-token";

}  // namespace

ServedDevice::ServedDevice(const CloudStandIn& cloud) : ServedDevice(cloud.base_url()) {}

ServedDevice::ServedDevice(const std::string& cloud_url) : cloud_url_(cloud_url) { start(); }

void ServedDevice::kill_and_restart() {
  kill();
  restart();
}

void ServedDevice::kill() {
  // SIGKILL cannot be caught, so nothing is flushed or closed in order; the wait makes sure the
  // process is gone before a restart opens the same folders.
  process_->signal(SIGKILL);
  EXPECT_TRUE(process_->wait().has_value()) << "the killed process did not end";
}

void ServedDevice::restart() {
  // The old handle goes first: the assignment in start() alone would launch the new process before
  // destroying it.
  process_.reset();
  start();
}

void ServedDevice::start() {
  // Cleared so that a failed start leaves 0 here and not the port of the process before it.
  port_ = 0;
  const std::string& cloud_url = cloud_url_;
  process_ = std::make_unique<ChildProcess>(
      binary_dir() / "corvalen", std::vector<std::string>{"--serve", "--port", "0"},
      std::map<std::string, std::string>{{"XDG_DATA_HOME", (home_.path() / "data").string()},
                                         {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                                         {"CORVALEN_CREDENTIAL_STORE", "file"},
                                         {"CLOUD_PROXY_URL", cloud_url},
                                         {"SYNC_JWT_TOKEN", ""},
                                         {"CORVALEN_BRIDGE_TOKEN", kBridgeToken},
                                         {"CORVALEN_INSTANCE_PORT", "0"},
                                         {"CORVALEN_DIALOG_ANSWER", ""}});
  auto line = process_->wait_for_ready_line("Corvalen serving on http://127.0.0.1:");
  if (!line) {
    ADD_FAILURE() << "corvalen --serve printed no address, " << process_->end_report();
    return;
  }
  auto start = line->find("127.0.0.1:") + 10;
  port_ = std::stoi(line->substr(start, line->find('/', start) - start));
}

void ServedDevice::login(const CloudAccount& account) {
  ipc("set_auth_token", {{"token", account.token}, {"matcherDbId", account.matcher_db_id}});
  ipc("init_user_db", {{"userId", account.matcher_db_id}});
}

nlohmann::json ServedDevice::ipc(const std::string& command, const nlohmann::json& args) {
  auto reply = try_ipc(command, args);
  if (!reply) {
    if (process_->running()) {
      ADD_FAILURE() << command << ": no reply";
    } else {
      std::string out = process_->stdout_text() + process_->stderr_text();
      if (out.size() > 4000) out = "…" + out.substr(out.size() - 4000);
      ADD_FAILURE() << command << ": no reply, the process has ended: " << out;
    }
    return nullptr;
  }
  return std::move(*reply);
}

std::optional<nlohmann::json> ServedDevice::try_ipc(const std::string& command, const nlohmann::json& args) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  auto r = client.Post(("/ipc/" + command).c_str(), {{"Authorization", std::string("Bearer ") + kBridgeToken}},
                       args.dump(), "application/json");
  if (!r) return std::nullopt;
  // A refusal gives a JSON null, not an empty optional, so ipc() does not report the same call a
  // second time as unanswered.
  if (r->status != 200) {
    ADD_FAILURE() << command << ": " << r->body;
    return nlohmann::json(nullptr);
  }
  // With exceptions off, a body that is not JSON comes back as a discarded value instead of
  // throwing.
  return nlohmann::json::parse(r->body, nullptr, false);
}

ServedDevice::RawReply ServedDevice::post(const std::string& command, const std::string& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  auto r = client.Post(("/ipc/" + command).c_str(), {{"Authorization", std::string("Bearer ") + kBridgeToken}}, body,
                       "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

std::string ServedDevice::bridge_token() { return kBridgeToken; }

std::filesystem::path ServedDevice::data_dir() const {
  return home_.path() / "data" / platform::kAppIdentifier;
}

}  // namespace corvalen::test
