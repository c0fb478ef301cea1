// Login and logout of an account database with 100,000 members: decrypt + open + migration check +
// repairs (init_user_db) and checkpoint + seal (close_user_db), next to the raw AES-256-GCM
// decryption of the same at-rest file measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "ai_throttle.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "platform/paths.hpp"
#include "commands/app_handle.hpp"
#include "sync/polling_state.hpp"
#include "utils/crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"

namespace fs = std::filesystem;
using namespace corvalen;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  auto home = fs::temp_directory_path() / "corvalen-bench-login";
  fs::remove_all(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  ::setenv("CLOUD_PROXY_URL", "http://127.0.0.1:9", 1);  // nothing listens: the escrow upload just fails
  const std::int64_t account = 42;
  auto data_dir = *platform::app_data_dir();
  fs::create_directories(data_dir / "pb_data");
  auto plain = user_db_path(data_dir, account);

  {
    auto pool = *db::DbPool::open(plain);
    if (auto r = db::run_migrations(pool); !r) {
      std::fprintf(stderr, "migrations failed: %s\n", r.error().c_str());
      return 1;
    }
    auto conn = *pool->acquire();
    (void)conn->exec("BEGIN");
    auto prepared = conn->prepare(
        "INSERT INTO members (name, gender, birth_date, height, status, extra_profile) VALUES (?, ?, '1990-01-01', 170, "
        "'服务中', ?)");
    if (!prepared) {
      std::fprintf(stderr, "prepare failed: %s\n", prepared.error().c_str());
      return 1;
    }
    auto& st = *prepared;
    for (int i = 0; i < 100'000; ++i) {
      st.reset();
      st.bind_all(std::string("客户") + std::to_string(i), i % 2 ? "male" : "female",
                  "{\"notes\":\"" + std::string(120, static_cast<char>('a' + i % 26)) + "\"}");
      (void)st.run();
    }
    (void)conn->exec("COMMIT");
  }
  crypto::set_crypto_data_dir(data_dir);
  if (auto r = crypto::encrypt_database_file(plain, account); !r) {
    std::fprintf(stderr, "sealing failed: %s\n", r.error().c_str());
    return 1;
  }
  auto sealed = db_side_file(plain, "db.enc");
  std::printf("account database: 100000 members, at-rest file %.1f MB\n", fs::file_size(sealed) / 1e6);

  HeadlessAppHandle app;
  // The login's verified account, as set_auth_token leaves it after the cloud confirmed the role.
  set_verified_identity(VerifiedIdentity{account, "admin"});
  app.shared_pool = std::make_shared<SharedPool>();
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();

  double login_total = 0, logout_total = 0, raw_total = 0, write_total = 0;
  const int rounds = 3;
  for (int i = 0; i < rounds; ++i) {
    // Raw decryption of the same file: read + AES-256-GCM open, nothing else.
    std::ifstream in(sealed, std::ios::binary);
    crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto t0 = std::chrono::steady_clock::now();
    auto key = crypto::derive_db_key(*crypto::get_or_restore_master_key(data_dir), account);
    crypto::ByteView all(bytes);
    auto opened = crypto::aead_open(crypto::Aead::Aes256Gcm, *key, all.subspan(5, 12), all.subspan(17), {});
    raw_total += ms_since(t0);
    if (!opened) return 1;
    // The plain file must reach the disk before it replaces the old one: time that write alone.
    auto tw = std::chrono::steady_clock::now();
    {
      auto scratch = data_dir / "scratch.bin";
      FILE* f = std::fopen(scratch.c_str(), "wb");
      std::fwrite(opened->data(), 1, opened->size(), f);
      std::fflush(f);
      ::fsync(fileno(f));
      std::fclose(f);
      fs::remove(scratch);
    }
    write_total += ms_since(tw);

    auto t1 = std::chrono::steady_clock::now();
    if (auto r = init_user_db(app, account, std::nullopt); !r) {
      std::fprintf(stderr, "login failed: %s\n", r.error().to_string().c_str());
      return 1;
    }
    login_total += ms_since(t1);
    auto t2 = std::chrono::steady_clock::now();
    if (auto r = close_user_db(*app.shared_pool, *app.polling_state); !r) {
      std::fprintf(stderr, "logout failed: %s\n", r.error().to_string().c_str());
      return 1;
    }
    logout_total += ms_since(t2);
  }
  std::printf("raw decrypt (read excluded)  %8.1f ms\n", raw_total / rounds);
  std::printf("write + fsync of the plain    %8.1f ms\n", write_total / rounds);
  std::printf("login  (init_user_db)        %8.1f ms\n", login_total / rounds);
  std::printf("logout (close_user_db)       %8.1f ms\n", logout_total / rounds);
  fs::remove_all(home);
  return 0;
}
