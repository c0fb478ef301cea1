// A running corvalen-cloud for integration tests: starts the built binary on an ephemeral loopback
// port with its state in a temporary folder, runs its CLI against the same state (agencies, tokens,
// faults), and kills it when the fixture ends. One instance per test; not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {

// One account of an agency as `tenant create` prints it.
struct CloudAccount {
  std::int64_t matcher_db_id = 0;
  std::string user_id;
  std::string name;
  std::string token;
};

struct CloudTenant {
  std::int64_t tenant_id = 0;
  CloudAccount admin;
  std::vector<CloudAccount> staff;
};

class CloudStandIn {
 public:
  // Starts the server with `serve_args` added to its command line and `env` to its environment;
  // fails the current test (ADD_FAILURE) when it does not come up.
  explicit CloudStandIn(std::vector<std::string> serve_args = {}, std::map<std::string, std::string> env = {});
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // "http://127.0.0.1:{port}" (no trailing "/").
  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  bool running() const { return server_ != nullptr; }

  // Ends the server with SIGTERM (the cloud is then unreachable at base_url), failing the test when
  // it does not end cleanly (a sanitizer's report among the reasons); and starts it again on the
  // same port, which is held meanwhile (HeldPort), so that no other process takes it in between.
  // The handle ends the server the same way.
  void stop();
  void start();

  // Runs a CLI command against this state; returns its standard output, or ADD_FAILURE and "" when
  // it exits non-zero.
  std::string cli(std::vector<std::string> args);
  // Runs a CLI command that may be refused: its exit code and its standard error.
  std::pair<int, std::string> cli_refusal(std::vector<std::string> args);

  // An agency as `tenant create` makes it; `sensitive_plaintext_v2` false makes one with the
  // agency's contact-value switch off.
  CloudTenant create_tenant(const std::string& admin, const std::vector<std::string>& staff = {},
                            std::optional<int> device_limit = std::nullopt, bool sensitive_plaintext_v2 = true);
  std::string token(std::int64_t account, std::optional<std::int64_t> ttl_seconds = std::nullopt);
  void set_role(std::int64_t account, const std::string& role);
  void set_status(std::int64_t account, const std::string& status);
  void revoke_salt(std::int64_t account);
  // The next `count` requests on `path` (-1: all) get `status` with `body`, after `delay_ms`.
  void fault(const std::string& path, int status, std::optional<std::string> body = std::nullopt, int count = -1,
             int delay_ms = 0);
  void clear_faults();
  // The security events the server received, oldest first.
  nlohmann::json security_events();

  // One scripted answer of the AI proxy (see `corvalen-cloud ai-script`).
  struct AiScript {
    std::string match;
    std::string reply;
    int status = 200;
    int times = 1;
    bool stream = false;
    bool raw = false;
    int delay_ms = 0;
  };
  void ai_script(const AiScript& script);
  // The AI proxy's log, one object per request, oldest first.
  std::vector<nlohmann::json> ai_log();
  // Sets an account's monthly allowance of AI calls.
  void quota(std::int64_t account, std::int64_t limit);

  // The relay's key directory: forgets an account's published keys, or sets the recorded creation
  // time of its ephemeral key (RFC 3339).
  void forget_sync_keys(std::int64_t account);
  void set_sync_key_created_at(std::int64_t account, const std::string& rfc3339);

  // How many `method` requests on exactly `path` the server has answered so far (its request log).
  std::size_t requests(const std::string& method, const std::string& path) const;

  // Opens the event stream at `path` (with its query), runs `act` once the stream has sent its
  // first bytes, and returns what the stream sent until `until` appeared in it, it ended, or 10 s
  // passed.
  std::string read_stream(const std::string& path, const std::string& until, const std::function<void()>& act) const;

  // GET /api/v1/auth/wechat-qr/status/{scene}: its status code and body, asked again for up to 10 s
  // while the server answers 429 because the scene was polled less than its interval ago.
  struct SceneStatus {
    int status = 0;
    nlohmann::json body;
  };
  SceneStatus scene_status(const std::string& scene) const;

 private:
  void add_data_option(std::vector<std::string>& args) const;

  TempDir data_;
  std::vector<std::string> serve_args_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::string base_url_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<HeldPort> held_;  // the port while the server is stopped
};

}  // namespace corvalen::test
