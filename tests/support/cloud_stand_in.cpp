/*
 * Runs the corvalen-cloud binary as a child process and controls it through further short runs of
 * the same binary. The two meet in the data directory: the server gets it at start, and
 * add_data_option puts it into each command. Most helpers only assemble arguments for cli, which
 * turns a failed command into a test failure and returns its output. Requests are counted from the
 * server's error output, while streams and scene states are read over HTTP. The port outlives a
 * stop, so a restarted server is asked to take the same address.
 */
#include "support/cloud_stand_in.hpp"

#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/eventually.hpp"

namespace corvalen::test {
namespace {

std::filesystem::path cloud_binary() { return binary_dir() / "corvalen-cloud"; }

// Throws when a field is missing, so an incomplete account never reaches a test.
CloudAccount account_of(const nlohmann::json& j) {
  return {j.at("matcherDbId").get<std::int64_t>(), j.at("userId").get<std::string>(), j.at("name").get<std::string>(),
          j.at("token").get<std::string>()};
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

CloudStandIn::CloudStandIn(std::vector<std::string> serve_args, std::map<std::string, std::string> env)
    : serve_args_(std::move(serve_args)), env_(std::move(env)) {
  start();
}

CloudStandIn::~CloudStandIn() { stop(); }

// Does nothing while a server is there. After a failed start server_ is empty again, so the object
// counts as stopped and start can be called once more.
void CloudStandIn::start() {
  if (server_) return;
  std::vector<std::string> args{"serve", "--data", data_dir().string(), "--port", std::to_string(port_)};
  args.insert(args.end(), serve_args_.begin(), serve_args_.end());
  server_ = std::make_unique<ChildProcess>(cloud_binary(), args, env_);
  const std::string prefix = "corvalen-cloud listening on http://127.0.0.1:";
  auto line = server_->wait_for_ready_line(prefix);
  if (!line) {
    ADD_FAILURE() << "corvalen-cloud did not start, " << server_->end_report();
    server_.reset();
    return;
  }
  // The port is taken from the ready line, since the server reports there where it really listens.
  // It is kept for the next start, so addresses handed out earlier remain right.
  port_ = std::stoi(line->substr(line->find(prefix) + prefix.size()));
  base_url_ = "http://127.0.0.1:" + std::to_string(port_);
  // Let go only once the server has reported that it listens; after a failed start the port stays
  // held.
  held_.reset();
}

void CloudStandIn::stop() {
  if (!server_) return;
  // SIGTERM, so that the server ends its serve loop and leaves by normal destruction: a sanitizer's
  // report (a leak found at exit among them) then shows in its exit code and error output. Its
  // connections end within a poll of the server's stop; SIGKILL only for a server that hangs.
  // One that had already ended, with 0 too, left the test without its cloud before it was asked to.
  const bool ended_before = !server_->running();
  // Whether the server was still running had to be asked before this signal, as afterwards its own
  // end and the requested one look alike.
  server_->signal(SIGTERM);
  auto code = server_->wait(std::chrono::seconds(60));
  // Read only when a failure is reported, and cut to the last 8000 bytes, where the reason for the
  // end is likeliest to stand.
  auto error_output = [&] {
    std::string err = server_->stderr_text();
    return err.size() > 8000 ? "…" + err.substr(err.size() - 8000) : err;
  };
  // No exit code means the wait ran out. The second wait, after SIGKILL, has no limit.
  if (!code) {
    ADD_FAILURE() << "corvalen-cloud did not end within 60 s of SIGTERM";
    server_->signal(SIGKILL);
    server_->wait();
  } else if (ended_before) {
    ADD_FAILURE() << "corvalen-cloud had ended by itself with " << *code << " before it was stopped: " << error_output();
  } else if (*code != 0) {
    ADD_FAILURE() << "corvalen-cloud ended with " << *code << " after SIGTERM: " << error_output();
  }
  // Must follow the reports above, which still read the error output from this process.
  server_.reset();
  if (port_ != 0) held_ = std::make_unique<HeldPort>(port_);
}

// "--data DIR" after the command word ("tenant create" is two words).
void CloudStandIn::add_data_option(std::vector<std::string>& args) const {
  // The position depends on the command: "tenant create" gets the option at index 2, "token" at
  // index 1. The arguments must hold at least the command word.
  args.insert(args.begin() + (args.size() > 1 && args[0] == "tenant" ? 2 : 1), {"--data", data_dir().string()});
}

// Waits for the command to end and returns what it printed. A failure is recorded but does not
// stop the test, so callers must cope with an empty text. A run without an exit code counts as
// failed too.
std::string CloudStandIn::cli(std::vector<std::string> args) {
  add_data_option(args);
  ChildProcess p(cloud_binary(), args);
  auto code = p.wait();
  if (code != 0) {
    ADD_FAILURE() << "corvalen-cloud " << args[0] << " failed: " << p.stderr_text();
    return "";
  }
  return p.stdout_text();
}

// For commands expected to fail: the exit code and error output go back to the test, and no
// failure is recorded. An exit code of -1 stands for none.
std::pair<int, std::string> CloudStandIn::cli_refusal(std::vector<std::string> args) {
  add_data_option(args);
  ChildProcess p(cloud_binary(), args);
  // The braces evaluate from left to right, so the process has ended before its error output is
  // read.
  return {p.wait().value_or(-1), p.stderr_text()};
}

// Options are passed only where they differ from the command's defaults. If the command fails, cli
// records that, the empty text does not parse, and an empty tenant is returned with a second
// failure.
CloudTenant CloudStandIn::create_tenant(const std::string& admin, const std::vector<std::string>& staff,
                                        std::optional<int> device_limit, bool sensitive_plaintext_v2) {
  std::vector<std::string> args{"tenant", "create", "--admin", admin};
  for (const auto& s : staff) args.insert(args.end(), {"--staff", s});
  if (device_limit) args.insert(args.end(), {"--device-limit", std::to_string(*device_limit)});
  if (!sensitive_plaintext_v2) args.insert(args.end(), {"--sensitive-plaintext-v2", "off"});
  auto j = nlohmann::json::parse(cli(args), nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "tenant create printed no JSON";
    return {};
  }
  CloudTenant t{j.at("tenantId").get<std::int64_t>(), account_of(j.at("admin")), {}};
  for (const auto& s : j.at("staff")) t.staff.push_back(account_of(s));
  return t;
}

std::string CloudStandIn::token(std::int64_t account, std::optional<std::int64_t> ttl_seconds) {
  std::vector<std::string> args{"token", "--account", std::to_string(account)};
  if (ttl_seconds) args.insert(args.end(), {"--ttl", std::to_string(*ttl_seconds)});
  // The line end printed after the token must go, or it would end up in the headers built from it.
  return trim_line(cli(args));
}

void CloudStandIn::set_role(std::int64_t account, const std::string& role) {
  cli({"set-role", "--account", std::to_string(account), "--role", role});
}

void CloudStandIn::set_status(std::int64_t account, const std::string& status) {
  cli({"set-status", "--account", std::to_string(account), "--status", status});
}

void CloudStandIn::revoke_salt(std::int64_t account) { cli({"revoke-salt", "--account", std::to_string(account)}); }

// No body and an empty body are different requests: only a given one, even if empty, adds --body.
void CloudStandIn::fault(const std::string& path, int status, std::optional<std::string> body, int count,
                         int delay_ms) {
  std::vector<std::string> args{"fault",  "--path",  path, "--status", std::to_string(status),
                                "--count", std::to_string(count), "--delay-ms", std::to_string(delay_ms)};
  if (body) args.insert(args.end(), {"--body", *body});
  cli(args);
}

void CloudStandIn::clear_faults() { cli({"fault", "--clear"}); }

// Does not throw on unreadable output; after a failed command the result is a discarded value,
// which the caller has to expect.
nlohmann::json CloudStandIn::security_events() {
  return nlohmann::json::parse(cli({"security-events"}), nullptr, false);
}

// The reply goes through a file, so its size and line breaks do not matter to the command line.
// The directory must live until cli returns, because the command is given only the path.
void CloudStandIn::ai_script(const AiScript& script) {
  TempDir dir;
  auto reply = dir.path() / "reply";
  write_file(reply, script.reply);
  std::vector<std::string> args{"ai-script", "--match",    script.match, "--status", std::to_string(script.status),
                                "--times",   std::to_string(script.times), "--delay-ms", std::to_string(script.delay_ms),
                                "--reply",   reply.string()};
  if (script.stream) args.push_back("--stream");
  if (script.raw) args.push_back("--raw");
  cli(args);
}

// Reads one JSON value per line, skipping blank lines and accepting a last line without a line
// end. Unlike security_events, it throws on a line that is not JSON.
std::vector<nlohmann::json> CloudStandIn::ai_log() {
  std::vector<nlohmann::json> entries;
  std::string out = cli({"ai-log"});
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

void CloudStandIn::quota(std::int64_t account, std::int64_t limit) {
  cli({"quota", "--account", std::to_string(account), "--limit", std::to_string(limit)});
}

void CloudStandIn::forget_sync_keys(std::int64_t account) {
  cli({"sync-keys", "--account", std::to_string(account), "--forget"});
}

void CloudStandIn::set_sync_key_created_at(std::int64_t account, const std::string& rfc3339) {
  cli({"sync-keys", "--account", std::to_string(account), "--created-at", rfc3339});
}

// Counts in the log of the current server process, so the number starts again at 0 after a restart
// and is 0 while stopped.
std::size_t CloudStandIn::requests(const std::string& method, const std::string& path) const {
  if (!server_) return 0;
  // The arrow closes the path, so a search for /api/a does not count requests to /api/ab.
  const std::string line_start = method + " " + path + " -> ";
  std::string log = server_->stderr_text();
  std::size_t count = 0;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (log.compare(at, line_start.size(), line_start) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// Reads in a second thread so that act can run while the stream is open, and returns all the text
// received. Silence of 10 seconds ends the reading, so the text may lack the marker.
std::string CloudStandIn::read_stream(const std::string& path, const std::string& until,
                                      const std::function<void()>& act) const {
  httplib::Client client(base_url_);
  client.set_read_timeout(std::chrono::seconds(10));
  std::string text;
  std::promise<void> opened;
  bool told = false;
  std::thread reader([&] {
    client.Get(path, [&](const char* data, std::size_t n) {
      text.append(data, n);
      // A promise can be set only once, so just the first piece of data reports the stream as
      // open.
      if (!told) {
        told = true;
        opened.set_value();
      }
      // Searches the whole text, since the marker may be split between two pieces; returning false
      // ends the request.
      return text.find(until) == std::string::npos;
    });
    // A request that ended without data must still release the caller, who would otherwise sit out
    // the full wait.
    if (!told) opened.set_value();
  });
  // The wait is bounded and its result unused: act runs even if nothing has arrived after 10
  // seconds.
  opened.get_future().wait_for(std::chrono::seconds(10));
  act();
  // After the join no other thread touches the text, so it needs no lock.
  reader.join();
  return text;
}

// Asks again while the server answers 429, for up to 10 seconds, so tests see the scene's state
// rather than the rate limit. If that persists, the test fails but still gets the last answer.
CloudStandIn::SceneStatus CloudStandIn::scene_status(const std::string& scene) const {
  httplib::Client client(base_url_);
  SceneStatus answer;
  const bool answered = eventually(
      [&] {
        auto r = client.Get("/api/v1/auth/wechat-qr/status/" + scene);
        answer = r ? SceneStatus{r->status, nlohmann::json::parse(r->body, nullptr, false)} : SceneStatus{};
        return answer.status != 429;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(answered) << "the scene " << scene << " was still polled too fast";
  return answer;
}

}  // namespace corvalen::test
