// corvalen-cloud: the local stand-in of the cloud service on 127.0.0.1, for development, tests and
// the demo run. Its state lives in one SQLite file in the --data folder; see docs/ARCHITECTURE.md.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "accounts.hpp"
#include "ai_proxy.hpp"
#include "areas/areas.hpp"
#include "bridge/http_server.hpp"
#include "cli.hpp"
#include "cors.hpp"
#include "jwt.hpp"
#include "login.hpp"
#include "notifications.hpp"
#include "platform/console_signals.hpp"
#include "relay_store.hpp"
#include "request_waits.hpp"
#include "router.hpp"
#include "state.hpp"

namespace {

using namespace cloud;

// Printed after the message of every usage error. The commands are matched by hand in run, so a
// new command or option has to be added in both places.
constexpr const char* kUsage = R"(usage:
  corvalen-cloud serve --data DIR [--port N] [--llm-upstream URL] [--llm-model NAME]
  corvalen-cloud tenant create --data DIR --admin NAME [--staff NAME]... [--device-limit N] [--ttl SECONDS]
                        [--sensitive-plaintext-v2 on|off]
  corvalen-cloud token --data DIR --account ID [--ttl SECONDS]
  corvalen-cloud set-role --data DIR --account ID --role TEXT
  corvalen-cloud set-status --data DIR --account ID --status active|disabled|banned
  corvalen-cloud revoke-salt --data DIR --account ID
  corvalen-cloud fault --data DIR --path P --status S [--delay-ms N] [--count N] [--body TEXT]
  corvalen-cloud fault --data DIR --clear [--path P]
  corvalen-cloud security-events --data DIR
  corvalen-cloud bind-email --data DIR --account ID --email ADDRESS
  corvalen-cloud outbox --data DIR
  corvalen-cloud feedback --data DIR
  corvalen-cloud qr-scan --data DIR --scene SCENE [--account ID]
  corvalen-cloud notify --data DIR --account ID --title TEXT --content TEXT
  corvalen-cloud kick --data DIR --account ID [--reason new_login|session_expired|admin_kick|TEXT]
  corvalen-cloud sts-token --data DIR --account ID [--prefix P] [--filename F] [--ttl SECONDS]
  corvalen-cloud oss-object --data DIR --key OBJECT_KEY
  corvalen-cloud ai-script --data DIR --match TEXT [--status N] [--stream] [--raw] [--delay-ms N] [--times N] --reply FILE|-
  corvalen-cloud ai-log --data DIR
  corvalen-cloud quota --data DIR --account ID --limit N
  corvalen-cloud sync-keys --data DIR --account ID (--forget | --created-at RFC3339)
  corvalen-cloud release --data DIR --version V --file PATH [--notes TEXT] [--alter signature|package]
  corvalen-cloud telemetry --data DIR
)";

// 604800 seconds, used by tenant create and token when --ttl is not given.
constexpr std::int64_t kDefaultTokenTtl = 7 * 24 * 3600;

// Exit code 2 means the command line was wrong. Scripts can tell it from 1, which failed returns
// when the command was understood but could not be carried out.
int usage_error(const std::string& message) {
  std::cerr << "corvalen-cloud: " << message << "\n" << kUsage;
  return 2;
}

int failed(const std::string& message) {
  std::cerr << "corvalen-cloud: " << message << "\n";
  return 1;
}

// Registers the routes, binds the port, prints the address and then blocks until the loop ends.
// Server, router and the flag for the signal thread are locals of this function, so the signal
// thread has to be stopped before it returns. The result is 0 after a loop that ran and stopped,
// and 1 when listening failed.
int serve(CloudState& state, const Options& o) {
  auto port = o.integer("port", 0);
  if (!port) return usage_error(port.error());
  // The bridge's server: each request within fixed times, TCP_NODELAY and every reply that fits
  // sent in one piece, so that a kept-alive connection answers as fast as a fresh one. Uploads to
  // the object store may be larger than a page's request.
  corvalen::bridge::ConnectionLimits limits;
  // 256 MiB, that is 268435456 bytes. The limit is handed to the server's constructor, so it must
  // be set before that line.
  limits.max_body_bytes = std::size_t{256} * 1024 * 1024;
  corvalen::bridge::BridgeServer server(limits);
  server.set_logger(log_request_after_reply);
  Router router(server, state);
  add_identity_routes(router);
  add_device_routes(router);
  add_salt_routes(router);
  add_tenant_feature_routes(router);
  add_escrow_routes(router);
  add_invitation_routes(router);
  add_security_event_routes(router);
  add_backup_escrow_routes(router);
  add_matchmaker_identity_routes(router);
  add_login_routes(router);
  add_binding_routes(router);
  add_profile_routes(router);
  add_notification_routes(router);
  add_app_version_routes(router);
  add_telemetry_routes(router);
  add_sync_relay_routes(router);
  // Stays empty without --llm-upstream or with an empty value; the proxy routes are added in both
  // cases and receive the empty optional.
  std::optional<LlmUpstream> upstream;
  if (auto url = o.get("llm-upstream"); url && !url->empty()) {
    // The key comes from the environment only, so that it never shows in a process listing.
    const char* key = std::getenv("CORVALEN_LLM_API_KEY");
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // an unset key becomes an empty one.
    upstream = LlmUpstream{*url, o.get("llm-model").value_or(""), key ? key : ""};
  }
  add_ai_proxy_routes(router, std::move(upstream));
  // Last: on a bucket's host every path outside /api/ is an object key, so these catch-alls must
  // not shadow the service's own paths outside /api/ (the authentication service's records).
  add_object_store_routes(router);
  install_cors(server);
  // Fills in a JSON body only where the response has none, so an error body that a handler has
  // already written reaches the client unchanged.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(Reply::error(res.status, "NOT_FOUND", "no such path").body.dump(), "application/json");
  });

  // Binding is separate from listening so that the real port is known before the loop blocks.
  // Without --port the request is for 0, and the returned number is the one to print.
  int bound = server.bind_loopback(static_cast<int>(*port));
  if (bound <= 0) return failed("cannot bind 127.0.0.1:" + std::to_string(*port));
  // SIGINT, SIGTERM or SIGHUP ends the serve loop: the connections being served see the server
  // stop and end, and the process leaves by normal destruction (so a leak check at exit runs).
  // httplib's stop does nothing before its loop has begun, so a signal that comes first waits for
  // the loop (or for its failure to begin).
  std::atomic<bool> loop_ended{false};
  // The handler holds references to server and loop_ended. It yields while the loop is neither
  // running nor over; without the second condition, a signal after a failed start would leave it
  // spinning for good.
  corvalen::platform::start_signal_thread([&server, &loop_ended](int) {
    while (!server.is_running() && !loop_ended.load()) std::this_thread::yield();
    cloud::end_request_waits();
    server.stop();
  });
  std::printf("corvalen-cloud listening on http://127.0.0.1:%d\n", bound);
  // Standard output to a pipe or file is buffered in full, and the next call blocks for the life
  // of the server. Without the flush, a parent process waiting for this line would not see it.
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  // Must come before stop_signal_thread: a handler still waiting for the loop to run leaves its
  // wait only through this flag, and the thread could not finish otherwise.
  loop_ended = true;
  corvalen::platform::stop_signal_thread();
  return served ? 0 : 1;
}

// Writes the value as JSON on one line of standard output; errors go to standard error, so output
// that is piped on holds JSON only.
int print_json(const std::expected<nlohmann::ordered_json, std::string>& r) {
  if (!r) return failed(r.error());
  std::cout << r->dump() << std::endl;
  return 0;
}

int done(const std::expected<void, std::string>& r) { return r ? 0 : failed(r.error()); }

// Every command takes the same path: find the command word, parse the options, require --data,
// open the state, then run the first matching branch. Each branch checks its own options before it
// acts and returns the exit code of the process.
int run(int argc, char** argv) {
  if (argc < 2) return usage_error("missing command");
  std::string command = argv[1];
  int first = 2;
  // The only command of two words, so its options start at index 3 instead of 2. A missing or
  // different second word is refused before the options are parsed.
  if (command == "tenant") {
    if (argc < 3 || std::string(argv[2]) != "create") return usage_error("tenant needs the word create");
    first = 3;
  }
  auto options = Options::parse(argc, argv, first);
  if (!options) return usage_error(options.error());
  const Options& o = *options;
  auto data = o.required("data");
  if (!data) return usage_error(data.error());
  // Before any thread exists, so that only the signal thread receives them.
  if (command == "serve") corvalen::platform::block_termination_signals();
  // The state is opened before the command name is matched, so an unknown command with a valid
  // --data still opens it and is refused only at the end. The owner stays in this function, which
  // keeps the reference s valid for as long as serve runs.
  auto state = CloudState::open(*data);
  if (!state) return failed("cannot open state in " + *data + ": " + state.error());
  CloudState& s = **state;

  // An absent --account reads as 0 and text that is not a number as an error. Most branches refuse
  // both with the same message; qr-scan treats 0 as no account.
  auto account_id = [&]() { return o.integer("account", 0); };

  if (command == "serve") return serve(s, o);
  if (command == "tenant") {
    auto admin = o.required("admin");
    auto limit = o.integer("device-limit", 3);
    auto ttl = o.integer("ttl", kDefaultTokenTtl);
    if (!admin) return usage_error(admin.error());
    if (!limit) return usage_error(limit.error());
    if (!ttl) return usage_error(ttl.error());
    // Absent means on. Another spelling such as true is refused instead of being taken as off.
    const std::string plaintext = o.get("sensitive-plaintext-v2").value_or("on");
    if (plaintext != "on" && plaintext != "off") return usage_error("--sensitive-plaintext-v2 must be on or off");
    return print_json(create_tenant(s, TenantSpec{*admin, o.all("staff"), *limit, *ttl, plaintext == "on"}));
  }
  if (command == "token") {
    auto id = account_id();
    auto ttl = o.integer("ttl", kDefaultTokenTtl);
    if (!id || *id == 0) return usage_error("missing --account");
    if (!ttl) return usage_error(ttl.error());
    auto account = s.find_account(*id);
    if (!account) return failed("no account " + std::to_string(*id));
    // Prints the bare token and a line end, so a script can capture it directly. A negative --ttl
    // passes the checks above and gives a token that has already expired.
    std::cout << sign_token(s.jwt_secret(), *account, *ttl) << std::endl;
    return 0;
  }
  if (command == "set-role") {
    auto id = account_id();
    auto role = o.get("role");
    if (!id || *id == 0 || !role) return usage_error("set-role needs --account and --role");
    return done(set_account_role(s, *id, *role));
  }
  if (command == "set-status") {
    auto id = account_id();
    auto status = o.get("status");
    if (!id || *id == 0 || !status) return usage_error("set-status needs --account and --status");
    return done(set_account_status(s, *id, *status));
  }
  if (command == "revoke-salt") {
    auto id = account_id();
    if (!id || *id == 0) return usage_error("missing --account");
    return done(revoke_salt(s, *id));
  }
  if (command == "fault") {
    // Handled before the other options are read, so --status and the rest are ignored with
    // --clear. The path is optional here and is passed on as none when absent.
    if (o.has("clear")) return done(clear_faults(s, o.get("path")));
    auto path = o.required("path");
    auto status = o.integer("status", 0);
    auto delay = o.integer("delay-ms", 0);
    auto count = o.integer("count", -1);
    if (!path) return usage_error(path.error());
    if (!status || !delay || !count) return usage_error("fault needs numeric --status, --delay-ms, --count");
    // Both default to 0, which here means not given. A delay alone is enough: --delay-ms 500
    // without --status stores a fault with status 0.
    if (*status == 0 && *delay == 0) return usage_error("fault needs --status or --delay-ms");
    return done(store_fault(s, Fault{*path, static_cast<int>(*status), *delay, *count, o.get("body")}));
  }
  if (command == "security-events") return print_json(security_events(s));
  if (command == "feedback") return print_json(feedback_entries(s));
  if (command == "bind-email") {
    auto id = account_id();
    auto email = o.get("email");
    if (!id || *id == 0 || !email) return usage_error("bind-email needs --account and --email");
    return done(bind_email(s, *id, *email));
  }
  if (command == "outbox") {
    auto entries = outbox_entries(s);
    if (!entries) return failed(entries.error());
    // One JSON object per line instead of one array, so the output can be read line by line; an
    // empty outbox prints nothing.
    for (const auto& e : *entries) std::cout << e.dump() << "\n";
    std::cout.flush();
    return 0;
  }
  if (command == "qr-scan") {
    auto id = account_id();
    auto scene = o.get("scene");
    // Only text that is not a number is refused for --account. An absent one is a valid scan by
    // someone without an account, and the next line turns its 0 into none.
    if (!id || !scene) return usage_error("qr-scan needs --scene (and --account as a number when given)");
    return done(scan_qr_scene(s, *scene, *id == 0 ? std::nullopt : std::optional<std::int64_t>(*id)));
  }
  if (command == "notify") {
    auto id = account_id();
    auto title = o.get("title");
    auto content = o.get("content");
    if (!id || *id == 0 || !title || !content) return usage_error("notify needs --account, --title and --content");
    auto posted = post_notification(s, *id, *title, *content);
    if (!posted) return failed(posted.error());
    std::cout << *posted << std::endl;
    return 0;
  }
  if (command == "kick") {
    auto id = account_id();
    if (!id || *id == 0) return usage_error("kick needs --account");
    // Checked here so that a wrong number gives an error before an event is queued for it.
    if (!s.find_account(*id)) return failed("no account " + std::to_string(*id));
    // The reason is passed on as typed, without a comparison with the names in the usage text.
    return done(queue_stream_event(s, *id, "kick", {{"reason", o.get("reason").value_or("admin_kick")}}));
  }
  if (command == "sts-token") {
    auto id = account_id();
    // 900 seconds, a quarter of an hour, much shorter than the default for login tokens.
    auto ttl = o.integer("ttl", 900);
    if (!id || *id == 0) return usage_error("missing --account");
    if (!ttl) return usage_error(ttl.error());
    auto account = s.find_account(*id);
    if (!account) return failed("no account " + std::to_string(*id));
    return print_json(issue_sts_credentials(s, *account, o.get("prefix").value_or("ai-tmp"),
                                            o.get("filename").value_or("file.bin"), *ttl));
  }
  if (command == "oss-object") {
    auto key = o.required("key");
    if (!key) return usage_error(key.error());
    return print_json(describe_object(s, *key));
  }
  if (command == "ai-script") {
    auto match = o.required("match");
    auto reply_source = o.required("reply");
    auto status = o.integer("status", 200);
    auto delay = o.integer("delay-ms", 0);
    auto times = o.integer("times", 1);
    if (!match) return usage_error(match.error());
    if (!reply_source) return usage_error(reply_source.error());
    // All numbers are checked before the reply is read, so a wrong option fails at once instead of
    // after waiting for standard input.
    if (!status || !delay || !times) return usage_error("ai-script needs numeric --status, --delay-ms, --times");
    std::string reply;
    // A dash reads standard input up to its end, so a reply of several lines can be piped in.
    if (*reply_source == "-") {
      reply.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      // Binary mode keeps the bytes as they are; text mode on Windows would change line ends.
      std::ifstream in(*reply_source, std::ios::binary);
      if (!in) return failed("cannot read " + *reply_source);
      reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return done(store_ai_script(
        s, AiScript{*match, static_cast<int>(*status), o.has("stream"), o.has("raw"), *delay, *times, std::move(reply)}));
  }
  if (command == "ai-log") {
    auto entries = ai_log_entries(s);
    if (!entries) return failed(entries.error());
    for (const auto& e : *entries) std::cout << e.dump() << "\n";
    std::cout.flush();
    return 0;
  }
  if (command == "quota") {
    auto id = account_id();
    // The option is read twice: as text to see whether it was given, and as a number for its
    // value. With the number alone, a missing --limit would look like an explicit --limit 0, which
    // is accepted.
    auto limit = o.get("limit");
    auto n = o.integer("limit", 0);
    if (!id || *id == 0 || !limit || !n) return usage_error("quota needs --account and a numeric --limit");
    return done(set_ai_quota(s, *id, *n));
  }
  if (command == "sync-keys") {
    auto id = account_id();
    if (!id || *id == 0) return usage_error("missing --account");
    // With both options given, --forget wins and --created-at is not looked at.
    if (o.has("forget")) return done(forget_keys(s, *id));
    auto at = o.get("created-at");
    if (!at) return usage_error("sync-keys needs --forget or --created-at");
    return done(set_key_created_at(s, *id, *at));
  }
  if (command == "release") {
    auto version = o.required("version");
    auto file = o.required("file");
    // This hides the outer variable of the same name but reads the same option, so it has the
    // folder whose state is already open.
    auto data = o.required("data");
    if (!version || !file || !data) return usage_error("release needs --version and --file");
    // Absent notes and an absent --alter are passed on as empty strings, so publish_release cannot
    // tell them from options given with empty values.
    return done(publish_release(s, *data, *version, *file, o.get("notes").value_or(""), o.get("alter").value_or("")));
  }
  if (command == "telemetry") return print_json(telemetry_received(s));
  // Reached when no branch above has returned, so a new command has to be placed before this line.
  return usage_error("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
