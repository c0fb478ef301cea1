// The commands that take paths, with every path inside a folder of the target's own. The input's
// first line is the command's name, its second the argument object as the bridge reads it; the
// bytes after the second line are the file "file" of that folder. Every text the commands read as a
// path (also in lists and in upload_attachment's params) becomes a name inside the folder, with its
// separators written as "_" ("file", "backup" and "escrow_key" name what is there), so that nothing
// outside it is read or written whatever the input says. The folder, and what the commands leave
// in the data folder (uploads, avatars, attachments, a staged restore), is emptied before each
// input; the account database (account 7, administrator) is put back to the same rows. The folder
// holds a backup of that database exported with the password "fuzz-backup-password" and its escrow
// credential, so that an import can go the whole way. The cloud is a loopback stand-in that
// refuses every request. Every command answers exactly once, with no handler that threw.
//
// The backup key's stretching (PBKDF2, 600,000 rounds, seconds under the sanitizers) is cut to one
// round in this process, where export and import then agree with each other: the fuzzer is after
// the files and the paths, and an export or import costs what its files cost.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "fuzz_support.hpp"
#include "runtime/task_owner.hpp"
#include "utils/json_text.hpp"

namespace db = corvalen::db;
namespace fs = std::filesystem;
namespace fuzz = corvalen::fuzz;
using nlohmann::json;

namespace {

constexpr std::int64_t kAccount = 7;
constexpr std::string_view kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6InUtNyIsIm1hdGNoZXJEYklkIjo3LCJyb2xlIjoiYWRtaW4iLCJleHAiOjQxMDI0ND"
    "Q4MDB9.c2lnbmF0dXJl";

// The arguments read as paths (upload_attachment's params hold "filePath", or in their list form
// the path third).
constexpr std::string_view kPathKeys[] = {"savePath", "filePath", "escrowKeyPath", "backupPath", "path", "filename"};
constexpr std::size_t kParamsPathIndex = 2;
// What the data folder gains from these commands; emptied with the path folder before each input.
constexpr std::string_view kDataLeftovers[] = {"uploads", "avatars", "attachments", "matchmaker_restore.db",
                                               "matchmaker_restore.db.enc", "matchmaker_restore.db.account"};

struct Harness {
  fuzz::LoggedInApp& session = fuzz::logged_in_app(kAccount);
  corvalen::HeadlessAppHandle& app = session.app;
  fuzz::LoopbackCloud cloud{[](std::string_view, std::string_view, std::string_view) {
    return fuzz::LoopbackCloud::Answer{};
  }};
  db::PoolHandle pool;
  db::Connection pristine;
  fs::path data = session.data;
  fs::path folder = fuzz::scratch_folder() / "paths";  // the commands' paths lie in here
  std::string backup;  // the bytes of "backup" and of "escrow_key"
  std::string escrow_key;
};

corvalen::Reply invoke(Harness& h, std::string command, json args, corvalen::RepeatedArguments repeated = {}) {
  return fuzz::run_command(h.app, std::move(command), std::move(args), std::move(repeated));
}

// The name inside the folder that a path text stands for: its separators as "_", and "." or ".."
// (or nothing) behind a "_", so that it names one entry of the folder.
fs::path inside(const Harness& h, std::string text) {
  for (char& c : text)
    if (c == '/' || c == '\\') c = '_';
  if (text.empty() || text == "." || text == "..") text.insert(0, "_");
  return h.folder / text;
}

// Points every path the arguments hold into the folder.
void confine(const Harness& h, json& args) {
  auto each = [&](json& object) {
    for (std::string_view key : kPathKeys) {
      auto it = object.find(key);
      if (it != object.end() && it->is_string()) *it = inside(h, it->get<std::string>()).string();
    }
  };
  each(args);
  if (auto params = args.find("params"); params != args.end()) {
    if (params->is_object()) each(*params);
    if (params->is_array() && params->size() > kParamsPathIndex && (*params)[kParamsPathIndex].is_string())
      (*params)[kParamsPathIndex] = inside(h, (*params)[kParamsPathIndex].get<std::string>()).string();
  }
  // A cloud address the page passes goes to the stand-in.
  if (auto url = args.find("apiBaseUrl"); url != args.end() && url->is_string()) *url = h.cloud.base_url();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void empty_folders(const Harness& h) {
  std::error_code ec;
  fs::remove_all(h.folder, ec);
  fs::create_directories(h.folder);
  for (std::string_view name : kDataLeftovers) fs::remove_all(h.data / name, ec);
}

// The administrator, a client of its own and the backup of those rows with its escrow credential.
void make_rows(Harness& h) {
  {
    auto conn = h.pool->acquire();
    if (!conn || !(*conn)->exec("INSERT INTO matchmakers (id, name, role, status) VALUES (7, '王主管', '管理员', '在职')"))
      std::abort();
  }
  auto member = invoke(h, "add_member",
                       {{"data", {{"name", "张女士"}, {"gender", "female"}, {"phone", "13800138000"}, {"matchmakerId", 7}}}});
  if (!member.ok) std::fprintf(stderr, "fuzz_path_commands: add_member: %s\n", member.value.dump().c_str());
  std::filesystem::create_directories(h.folder);
  auto exported = invoke(h, "export_encrypted_backup",
                         {{"password", fuzz::kBackupPassword}, {"savePath", (h.folder / "backup").string()}, {"enableEscrow", false}});
  if (!exported.ok) std::fprintf(stderr, "fuzz_path_commands: export: %s\n", exported.value.dump().c_str());
  h.backup = read_file(h.folder / "backup");
  h.escrow_key = "ESCROW-ID: fuzz-escrow\nBACKUP-HASH: " +
                 corvalen::crypto::hex_encode(corvalen::crypto::sha256(corvalen::crypto::as_bytes(h.backup))) + "\n";
  (void)corvalen::runtime::account_tasks().wait_idle(std::chrono::seconds(10));
}

Harness& harness() {
  static Harness* h = [] {
    ::setenv("SYNC_JWT_TOKEN", std::string(kToken).c_str(), 1);
    corvalen::cache_auth_token(std::string(kToken));
    auto* x = new Harness;
    auto pool = db::DbPool::open(x->session.database);
    if (!pool || !db::run_migrations(*pool)) std::abort();
    x->pool = *pool;
    x->app.shared_pool->replace(x->pool, kAccount);
    make_rows(*x);
    x->pristine = fuzz::copy_of_database(x->pool);
    return x;
  }();
  return *h;
}

bool takes_paths(std::string_view name) {
  static constexpr std::string_view kCommands[] = {
      "export_encrypted_backup", "import_secure_backup", "recover_from_escrow", "read_file_as_base64",
      "get_file_size",           "save_upload_file",     "write_temp_file",     "upload_attachment",
      "upload_avatar",           "upload_file_to_oss",
  };
  return std::ranges::find(kCommands, name) != std::end(kCommands);
}

}  // namespace

// Before the first input: the export and the first derivations do not count against its time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::stretch_keys_one_round();
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line(fuzz::as_text(data, size));
  if (!input) return 0;
  const std::string_view name = input->line;
  if (!takes_paths(name)) return 0;
  // The arguments' line, and the file's bytes after it (none when that line is the last).
  const auto args = fuzz::split_first_line(input->rest);
  const std::string_view args_text = args ? args->line : input->rest;
  const std::string_view file = args ? args->rest : std::string_view();
  std::vector<corvalen::json_text::DuplicateMember> duplicates;
  auto parsed = corvalen::json_text::parse(args_text, corvalen::json_text::ParseOptions{.duplicates = &duplicates});
  if (!parsed || !parsed->is_object()) return 0;

  Harness& h = harness();
  empty_folders(h);
  write_file(h.folder / "file", file);
  write_file(h.folder / "backup", h.backup);
  write_file(h.folder / "escrow_key", h.escrow_key);
  confine(h, *parsed);
  {
    auto conn = h.pool->acquire();
    if (!conn) std::abort();
    fuzz::restore_database(**conn, h.pristine);
  }
  corvalen::set_verified_identity({kAccount, "admin"});
  auto reply = invoke(h, std::string(name), std::move(*parsed), corvalen::repeated_arguments(duplicates));
  static const bool show = std::getenv("CORVALEN_FUZZ_REPLIES") != nullptr;
  if (show)
    std::fprintf(stderr, "%.*s -> %s %s\n", static_cast<int>(name.size()), name.data(), reply.ok ? "ok" : "refused",
                 reply.value.dump().substr(0, 2000).c_str());
  if (fuzz::handler_threw(reply)) {
    std::fprintf(stderr, "fuzz_path_commands: %.*s threw: %s\n", static_cast<int>(name.size()), name.data(),
                 reply.value.dump().c_str());
    std::abort();
  }
  if (!corvalen::runtime::account_tasks().wait_idle(std::chrono::seconds(20))) {
    std::fprintf(stderr, "fuzz_path_commands: %.*s left account work running\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return 0;
}
