// Every command of the catalogue on arguments as the page sends them: the input's first line is the
// command's name (followed by " staff" for the account logged in as staff, else as administrator),
// the rest its argument object, read as the bridge reads a request body (members given twice
// noted). The command runs through the dispatcher against a real account database of account 7
// (every migration run, with a team and clients made by the commands themselves): the pool's one
// connection, into which the page image of those rows is copied before each input. The relay's
// requests (pull, key directory, acknowledgement) are answered in memory, each refused at once
// with no HTTP; every other request to the cloud goes over HTTP to a loopback stand-in of the
// target's own that refuses it just as fast, and an "apiBaseUrl" argument names that stand-in
// whatever the input says. The commands in
// kLeftOut are not run, each for the reason beside it; what the others change in the process that the
// database image does not hold (the login token and identity, the cached salt, a polling loop
// started, the credential file) is put back after each input. Every command answers exactly once, with no handler that
// threw (the dispatcher's internal error) and with the account's background work done before the
// next input. ./scripts/fuzz runs it with the edges alone as features (-use_counters=0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "db/migrations.hpp"
#include "domain/ai_throttle.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "domain/salt.hpp"
#include "fuzz_support.hpp"
#include "keys/master_key.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "sync/polling_state.hpp"
#include "utils/json_text.hpp"

namespace db = corvalen::db;
namespace fuzz = corvalen::fuzz;
using nlohmann::json;

namespace {

// The commands this target does not run, with the reason.
struct LeftOut {
  std::string_view name;
  std::string_view reason;
};
constexpr LeftOut kLeftOut[] = {
    // The account database itself: the target's database would be gone or replaced.
    {"reset_database", "deletes the account database"},
    {"reset_unrecoverable_db", "deletes the account database"},
    {"close_user_db", "closes the account database the other commands run on"},
    {"init_user_db", "opens another account database in place of the target's"},
    {"init_db", "opens another account database in place of the target's"},
    // Long work that outlives the command and keeps running into later inputs.
    {"spawn_background_ai_excel", "spawns long work that outlives the command"},
    {"spawn_background_ai_match", "spawns long work that outlives the command"},
    {"spawn_background_ai_parse", "spawns long work that outlives the command"},
    {"spawn_background_deep_analysis", "spawns long work that outlives the command"},
    {"scan_matchmaker_quota_drift", "pauses before each identity read (fuzz_quota_drift_reply reads the replies)"},
    // Files at paths the arguments name: a fuzzed path would write or read anywhere on the machine.
    {"export_encrypted_backup", "writes the backup at a path the arguments name"},
    {"import_secure_backup", "reads a backup at a path the arguments name (fuzz_backup_file reads backups)"},
    {"recover_from_escrow", "reads files at paths the arguments name (fuzz_escrow_credential reads them)"},
    {"read_file_as_base64", "reads any file the arguments name"},
    {"save_upload_file", "writes a file at a path the arguments name"},
    {"write_temp_file", "writes files with names the arguments give"},
    {"upload_attachment", "copies a file from a path the arguments name"},
    {"upload_avatar", "copies a file from a path the arguments name"},
    {"upload_file_to_oss", "reads a file at a path the arguments name"},
    // State of the process that the database reset does not put back, so later inputs would differ.
    {"save_secure_credential", "writes the credential store, where the target's keys live"},
    {"recover_master_key", "replaces the process's master key"},
    {"init_encryption_pepper", "replaces the process's pepper"},
    {"migrate_to_cloud_salt", "replaces the process's salt and re-encrypts with it"},
    {"init_sync_keys", "replaces the account's sync keys in the credential store"},
    {"ensure_sync_keys", "replaces the account's sync keys in the credential store"},
    {"rotate_ephemeral_key", "replaces the account's sync keys in the credential store"},
};

// The administrator (7), a staff member under it (8) and one under that (9).
constexpr std::int64_t kAccount = 7;
constexpr std::string_view kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6InUtNyIsIm1hdGNoZXJEYklkIjo3LCJyb2xlIjoiYWRtaW4iLCJleHAiOjQxMDI0ND"
    "Q4MDB9.c2lnbmF0dXJl";
constexpr const char* kTeam =
    "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES "
    "(7, '王主管', '管理员', '在职', NULL), (8, '李红娘', '红娘', '在职', 7), (9, '赵红娘', '红娘', '在职', 8)";

struct Harness {
  corvalen::HeadlessAppHandle app;
  fuzz::LoopbackCloud cloud{[](std::string_view, std::string_view, std::string_view) {
    return fuzz::LoopbackCloud::Answer{};
  }};
  db::PoolHandle pool;
  std::unique_ptr<fuzz::DatabaseImage> pristine;
  std::unique_ptr<fuzz::CredentialSnapshot> credentials;
  std::string internal_code;
};

corvalen::Reply invoke(Harness& h, std::string command, json args, corvalen::RepeatedArguments repeated = {}) {
  auto promise = std::make_shared<std::promise<corvalen::Reply>>();
  auto future = promise->get_future();
  corvalen::Invocation inv{std::move(command), std::move(args), false,
                           [promise](corvalen::Reply r) { promise->set_value(std::move(r)); }, std::move(repeated)};
  if (!corvalen::invoke_handler(h.app, std::move(inv))) return {false, "not found"};
  return future.get();
}

// The rows every input starts from, made by the commands where they have one.
void make_rows(Harness& h) {
  {
    auto conn = h.pool->acquire();
    if (!conn || !(*conn)->exec(kTeam)) std::abort();
  }
  const json steps[] = {
      {"add_member",
       {{"data",
         {{"name", "张女士"}, {"gender", "female"}, {"birthDate", "1994-05-03"}, {"phone", "13800138000"},
          {"wechat", "zhang_w"}, {"city", "杭州"}, {"education", "本科"}, {"matchmakerId", 7}}}}},
      {"add_member",
       {{"data",
         {{"name", "陈先生"}, {"gender", "male"}, {"birthDate", "1990-11-20"}, {"phone", "13900139000"},
          {"city", "杭州"}, {"matchmakerId", 8}}}}},
      {"create_folder", {{"name", "重点客户"}}},
      {"save_settings", {{"settings", {{"theme", "light"}}}}},
  };
  for (const auto& step : steps) {
    auto reply = invoke(h, step[0].get<std::string>(), step[1]);
    if (!reply.ok)
      std::fprintf(stderr, "fuzz_ipc_commands: %s: %s\n", step[0].get<std::string>().c_str(),
                   reply.value.dump().c_str());
  }
  (void)corvalen::runtime::account_tasks().wait_idle(std::chrono::seconds(10));
}

Harness& harness() {
  static Harness* h = [] {
    fuzz::use_process_custody();
    ::setenv("SYNC_JWT_TOKEN", std::string(kToken).c_str(), 1);
    corvalen::cache_auth_token(std::string(kToken));
    corvalen::set_verified_identity({kAccount, "admin"});
    auto* x = new Harness;
    x->app.shared_pool = std::make_shared<corvalen::SharedPool>();
    x->app.throttle = std::make_shared<corvalen::AiThrottle>();
    x->app.polling_state = std::make_shared<corvalen::PollingState>();
    auto data = corvalen::platform::app_data_dir();
    if (!data) std::abort();
    // What the login sets up around the database it opens.
    corvalen::open_account_id().store(kAccount);
    corvalen::bind_salt_account(kAccount);
    corvalen::crypto::set_crypto_data_dir(*data);
    auto file = corvalen::user_db_path(*data, kAccount);
    std::filesystem::create_directories(file.parent_path());
    fuzz::answer_relay_in_memory([](std::string_view, std::string_view, std::string_view) {
      return std::pair<long, std::string>{404, R"({"code":"NOT_FOUND"})"};
    });
    x->pool = fuzz::image_pool("ipc");
    if (!db::run_migrations(x->pool)) std::abort();
    x->app.shared_pool->replace(x->pool, kAccount);
    make_rows(*x);
    {
      auto conn = x->pool->acquire();
      if (!conn) std::abort();
      x->pristine = std::make_unique<fuzz::DatabaseImage>(**conn);
    }
    x->credentials = std::make_unique<fuzz::CredentialSnapshot>();
    x->internal_code = std::string(corvalen::AppError::internal("").code());
    return x;
  }();
  return *h;
}

bool left_out(std::string_view name) {
  return std::ranges::find(kLeftOut, name, &LeftOut::name) != std::end(kLeftOut);
}

}  // namespace

// The rows every input starts from are made before the first input, outside its time limit.
// PBKDF2 runs one round: an input naming another matchmaker would otherwise stretch that account's
// field keys for seconds.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::stretch_keys_one_round();
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line(fuzz::as_text(data, size));
  if (!input) return 0;
  std::string_view name = input->line;
  bool staff = false;
  if (name.ends_with(" staff")) {
    staff = true;
    name.remove_suffix(6);
  }
  if (left_out(name) || !corvalen::command_catalogue().find(name)) return 0;
  std::vector<corvalen::json_text::DuplicateMember> duplicates;
  auto parsed = corvalen::json_text::parse(input->rest,
                                           corvalen::json_text::ParseOptions{.duplicates = &duplicates});
  if (!parsed || !parsed->is_object()) return 0;

  Harness& h = harness();
  // A cloud address the page passes goes to the stand-in, so that no fuzzed address is looked up or
  // connected to; an argument of another type stays for the reader to refuse.
  if (auto url = parsed->find("apiBaseUrl"); url != parsed->end() && url->is_string()) *url = h.cloud.base_url();
  {
    auto conn = h.pool->acquire();
    if (!conn) std::abort();
    h.pristine->restore_into(**conn);
  }
  corvalen::set_verified_identity({kAccount, staff ? "staff" : "admin"});
  const auto started = std::chrono::steady_clock::now();
  auto reply = invoke(h, std::string(name), std::move(*parsed), corvalen::repeated_arguments(duplicates));
  // CORVALEN_FUZZ_REPLIES=1 prints each reply and its time, for writing seeds and reading a reproducer.
  static const bool show = std::getenv("CORVALEN_FUZZ_REPLIES") != nullptr;
  if (show)
    std::fprintf(stderr, "%.*s (%.1f ms) -> %s %s\n", static_cast<int>(name.size()), name.data(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                 reply.ok ? "ok" : "refused", reply.value.dump().substr(0, 2000).c_str());
  // A handler that threw: the dispatcher's own internal error.
  if (!reply.ok && reply.value.is_object() && reply.value.value("error", "") == h.internal_code) {
    std::fprintf(stderr, "fuzz_ipc_commands: %.*s threw: %s\n", static_cast<int>(name.size()), name.data(),
                 reply.value.dump().c_str());
    std::abort();
  }
  // What the commands may have changed in the process beside the database: a polling loop started,
  // the token replaced or cleared with the identity (set again before each input), a salt cached.
  (void)corvalen::request_polling_stop(*h.app.polling_state);
  corvalen::cache_auth_token(std::string(kToken));
  (void)corvalen::clear_cached_salt();
  h.credentials->put_back_if_written();
  if (!corvalen::runtime::account_tasks().wait_idle(std::chrono::seconds(20))) {
    std::fprintf(stderr, "fuzz_ipc_commands: %.*s left account work running\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  fuzz::wait_for_command_workers();
  return 0;
}
