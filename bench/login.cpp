// Login and logout of an account database with 100,000 members (init_user_db and close_user_db),
// each next to the bare work it cannot avoid, measured in the same run on the same file:
//   login  against raw decrypt + write and fsync of the plain file + SQLite open,
//   logout against checkpoint + raw seal + write and fsync of the sealed file.
// Seven in ten members carry a membership expiry in the coming two years, one in a hundred one
// that has passed (and is expired already), as a login after the first finds them. The login's
// membership expiry check (batch_check_expiry) runs behind the login's answer while commands wait
// for it: the login is printed to its answer and to the moment a command reaches the database. The
// check is also timed on the logged-in pool beside its select run on a plain connection, and
// beside the same condition read through the status index.
// The ratios are printed with their target (1.3), the expiry check with its (30 ms), and where the
// time of a login and a logout goes: each of their steps (as they mark them, utils/step_timing),
// the bare work's counterparts among them marked, and what the rest adds up to. Figures are the
// medians of the rounds (other work on the machine moves single rounds), ratios with their range
// over the rounds. Nothing is asserted. Run: bench_login [rounds].
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "domain/ai_throttle.hpp"
#include "commands/app_handle.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/db_lifecycle/db_lifecycle.hpp"
#include "commands/db_lifecycle/repairs.hpp"
#include "db_pool/db_pool.hpp"
#include "domain/identity.hpp"
#include "domain/pool.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "sync/polling_state.hpp"
#include "utils/crypto.hpp"
#include "utils/step_timing.hpp"

namespace fs = std::filesystem;
using namespace corvalen;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

crypto::Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return crypto::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the bytes to a new file and flushes it to the disk, as opening and sealing do; the
// milliseconds of the writes and of the flush.
std::pair<double, double> write_and_fsync_ms(const fs::path& p, crypto::ByteView bytes) {
  auto t = Clock::now();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(1);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::exit(1);
    off += static_cast<std::size_t>(n);
  }
  const double write_ms = ms_since(t);
  t = Clock::now();
  ::fsync(fd);
  ::close(fd);
  const double fsync_ms = ms_since(t);
  fs::remove(p);
  return {write_ms, fsync_ms};
}

// One list of figures per quantity, a figure per round.
struct Figures {
  std::vector<double> raw_decrypt, raw_seal, write_plain, write_sealed, sqlite_open, checkpoint;
  std::vector<double> fsync_plain, fsync_sealed;
  std::vector<double> login, login_ready, logout;
  std::vector<double> expiry_check, expiry_select, expiry_by_status;
  std::vector<double> login_ratio, logout_ratio;
  // The steps of the login and of the logout as they marked them: milliseconds per round by
  // label, and the labels in the order first seen.
  std::map<std::string, std::vector<double>> login_steps, logout_steps;
  std::vector<std::string> login_order, logout_order;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void add_steps(const std::vector<step_timing::Step>& steps, std::map<std::string, std::vector<double>>& into,
               std::vector<std::string>& order, int round) {
  for (const auto& s : steps) {
    auto& figures = into[s.label];
    if (figures.empty()) order.push_back(s.label);
    figures.resize(round + 1, 0.0);
    figures[round] += s.ms;
  }
}

// The steps of one operation, each with its median, its counterpart in the bare work where it has
// one, and the sum of the others: where the time beyond the bare work goes.
void print_steps(const char* what, const std::map<std::string, std::vector<double>>& steps,
                 const std::vector<std::string>& order, const std::map<std::string, std::string>& bare, int rounds) {
  std::printf("%s, step by step (median ms; * = a step of the bare work):\n", what);
  double rest = 0;
  for (const auto& label : order) {
    auto figures = steps.at(label);
    figures.resize(rounds, 0.0);
    const double ms = median(figures);
    auto b = bare.find(label);
    std::printf("  %c %-34s %8.1f%s%s\n", b != bare.end() ? '*' : ' ', label.c_str(), ms,
                b != bare.end() ? "   bare: " : "", b != bare.end() ? b->second.c_str() : "");
    if (b == bare.end()) rest += ms;
  }
  std::printf("    %-34s %8.1f\n", "the rest (steps without *)", rest);
}

void fill(const fs::path& plain) {
  auto pool = *db::DbPool::open(plain);
  if (auto r = db::run_migrations(pool); !r) {
    std::fprintf(stderr, "migrations failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  auto conn = *pool->acquire();
  (void)conn->exec("BEGIN");
  auto st = *conn->prepare(
      "INSERT INTO members (name, gender, birth_date, height, status, extra_profile) VALUES (?, ?, '1990-01-01', 170, "
      "'服务中', ?)");
  for (int i = 0; i < 100'000; ++i) {
    st.reset();
    st.bind_all(std::string("客户") + std::to_string(i), i % 2 ? "male" : "female",
                "{\"notes\":\"" + std::string(120, static_cast<char>('a' + i % 26)) + "\"}");
    if (auto r = st.run(); !r) {
      std::fprintf(stderr, "insert failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  // Expiries as ISO dates: most in the future, a few passed long ago on members expired since.
  (void)conn->exec(
      "UPDATE members SET membership_expire_time = date('now','localtime','+' || (id % 730 + 1) || ' day') "
      "WHERE id % 10 < 7");
  (void)conn->exec(
      "UPDATE members SET status = '已过期', membership_expire_time = date('now','localtime','-' || (id % 365 + 1) "
      "|| ' day') WHERE id % 100 = 99");
  (void)conn->exec("COMMIT");
}

// Steps through every row of the statement; the number of rows.
std::size_t run_select(db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) std::exit(1);
  std::size_t rows = 0;
  for (;;) {
    auto row = st->step();
    if (!row) std::exit(1);
    if (!*row) return rows;
    rows += st->get_int(0) > 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto home = fs::temp_directory_path() / "corvalen-bench-login";
  fs::remove_all(home);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
  ::setenv("CLOUD_PROXY_URL", "http://127.0.0.1:9", 1);  // nothing listens: the escrow upload just fails
  hand_device_id_to_key_custody();
  const std::int64_t account = 42;
  auto data_dir = *platform::app_data_dir();
  fs::create_directories(data_dir / "pb_data");
  const auto plain = user_db_path(data_dir, account);
  const auto sealed = db_side_file(plain, "db.enc");
  const auto scratch = data_dir / "scratch.bin";

  fill(plain);
  crypto::set_crypto_data_dir(data_dir);
  if (auto r = crypto::encrypt_database_file(plain, account); !r) {
    std::fprintf(stderr, "sealing failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("account database: 100000 members, at-rest file %.1f MB, %d rounds\n", fs::file_size(sealed) / 1e6,
              rounds);

  HeadlessAppHandle app;
  // The login's verified account, as set_auth_token leaves it after the cloud confirmed the role.
  set_verified_identity(VerifiedIdentity{account, "admin"});
  app.shared_pool = std::make_shared<SharedPool>();
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();
  auto login = [&] {
    if (auto r = init_user_db(app, account, std::nullopt); !r) {
      std::fprintf(stderr, "login failed: %s\n", r.error().to_string().c_str());
      std::exit(1);
    }
  };
  // A login leaves the key warm-up and the escrow upload running in the background; they are let
  // finish before the next step is timed, as a user's next action comes later.
  auto settle = [] { (void)runtime::account_tasks().wait_idle(std::chrono::seconds(60)); };

  Figures f;
  for (int i = 0; i < rounds; ++i) {
    double raw_decrypt = 0, write_plain = 0, sqlite_open = 0, checkpoint = 0, raw_seal = 0, write_sealed = 0;
    double fsync_plain = 0, fsync_sealed = 0;
    // The bare steps of an opening, on this round's at-rest file.
    crypto::Bytes file = read_bytes(sealed);
    auto key = *crypto::derive_db_key(*crypto::get_or_restore_master_key(data_dir), account);
    auto t = Clock::now();
    auto opened = crypto::open_database_in_place(key, file);
    raw_decrypt = ms_since(t);
    if (!opened) return 1;
    crypto::Bytes plain_bytes(opened->begin(), opened->end());
    std::tie(write_plain, fsync_plain) = write_and_fsync_ms(scratch, plain_bytes);

    // The login itself, then the bare open of the file it left.
    {
      step_timing::StepListener steps;
      t = Clock::now();
      login();
      f.login.push_back(ms_since(t));
      add_steps(steps.steps(), f.login_steps, f.login_order, i);
      // What the first command after the answer waits for: the expiry check behind it.
      if (!app.shared_pool->get()) return 1;
      f.login_ready.push_back(ms_since(t));
    }
    settle();
    {
      // The expiry check as the login runs it, beside its select on a plain connection and beside
      // the same condition read through the status index, as the check read it before.
      auto pool = app.shared_pool->get();
      if (!pool) return 1;
      t = Clock::now();
      if (auto r = batch_check_expiry(*pool); !r) return 1;
      f.expiry_check.push_back(ms_since(t));
      auto conn = db::Connection::open(plain);
      if (!conn) return 1;
      const std::string& condition = expired_membership_condition();
      t = Clock::now();
      run_select(*conn, "SELECT id FROM members WHERE " + condition);
      f.expiry_select.push_back(ms_since(t));
      t = Clock::now();
      run_select(*conn, "SELECT id FROM members INDEXED BY idx_members_status WHERE " + condition.substr(1));
      f.expiry_by_status.push_back(ms_since(t));
    }
    {
      t = Clock::now();
      auto pool = db::DbPool::open(plain);
      sqlite_open = ms_since(t);
      if (!pool) return 1;
      (*pool)->close_and_wait();
    }

    // The logout itself.
    {
      step_timing::StepListener steps;
      t = Clock::now();
      if (auto r = close_user_db(*app.shared_pool, *app.polling_state); !r) {
        std::fprintf(stderr, "logout failed: %s\n", r.error().to_string().c_str());
        return 1;
      }
      f.logout.push_back(ms_since(t));
      add_steps(steps.steps(), f.logout_steps, f.logout_order, i);
    }
    // The plain files the logout set aside go behind it; the next step is timed after that.
    (void)runtime::process_tasks().wait_idle(std::chrono::seconds(60));

    // The bare steps of a sealing: the checkpoint a login leaves to do (measured after a login of
    // its own, then sealed by hand), the encryption in place, the write of the sealed file.
    login();
    settle();
    app.shared_pool->take()->close_and_wait();
    {
      auto conn = db::Connection::open(plain);
      if (!conn) return 1;
      t = Clock::now();
      if (auto r = wal_checkpoint_truncate(*conn); !r) return 1;
      checkpoint = ms_since(t);
    }
    crypto::Bytes buffer = read_bytes(plain);
    buffer.resize(buffer.size() + crypto::kAeadTagSize);
    t = Clock::now();
    auto header = crypto::seal_database_in_place(key, buffer);
    raw_seal = ms_since(t);
    if (!header) return 1;
    buffer.insert(buffer.begin(), header->begin(), header->end());
    std::tie(write_sealed, fsync_sealed) = write_and_fsync_ms(scratch, buffer);
    if (auto r = crypto::encrypt_database_file(plain, account); !r) return 1;
    open_account_id().store(0);

    f.raw_decrypt.push_back(raw_decrypt);
    f.write_plain.push_back(write_plain);
    f.fsync_plain.push_back(fsync_plain);
    f.fsync_sealed.push_back(fsync_sealed);
    f.sqlite_open.push_back(sqlite_open);
    f.checkpoint.push_back(checkpoint);
    f.raw_seal.push_back(raw_seal);
    f.write_sealed.push_back(write_sealed);
    f.login_ratio.push_back(f.login.back() / (raw_decrypt + write_plain + fsync_plain + sqlite_open));
    f.logout_ratio.push_back(f.logout.back() / (checkpoint + raw_seal + write_sealed + fsync_sealed));
  }

  auto m = [](const std::vector<double>& v) { return median(v); };
  const double login_base = m(f.raw_decrypt) + m(f.write_plain) + m(f.fsync_plain) + m(f.sqlite_open);
  const double logout_base = m(f.checkpoint) + m(f.raw_seal) + m(f.write_sealed) + m(f.fsync_sealed);
  std::printf("raw decrypt (in memory)          %8.1f ms\n", m(f.raw_decrypt));
  std::printf("write of the plain file          %8.1f ms\n", m(f.write_plain));
  std::printf("fsync of the plain file          %8.1f ms\n", m(f.fsync_plain));
  std::printf("SQLite open                      %8.1f ms\n", m(f.sqlite_open));
  std::printf("checkpoint                       %8.1f ms\n", m(f.checkpoint));
  std::printf("raw seal (in memory)             %8.1f ms\n", m(f.raw_seal));
  std::printf("write of the sealed file         %8.1f ms\n", m(f.write_sealed));
  std::printf("fsync of the sealed file         %8.1f ms\n", m(f.fsync_sealed));
  std::printf("login  (init_user_db)            %8.1f ms   bare work %.1f ms\n", m(f.login), login_base);
  std::printf("  until a command reaches the db  %8.1f ms   (the expiry check behind the answer)\n", m(f.login_ready));
  std::printf("logout (close_user_db)           %8.1f ms   bare work %.1f ms\n", m(f.logout), logout_base);
  std::printf("expiry check (batch_check_expiry)%8.1f ms   (target at most 30 ms)\n", m(f.expiry_check));
  std::printf("  its select, plain connection   %8.1f ms\n", m(f.expiry_select));
  std::printf("  the same via the status index  %8.1f ms\n", m(f.expiry_by_status));
  // Each step of the bare work beside the step that does it, with its own figure.
  auto bare = [](const char* what, double ms) {
    char text[96];
    std::snprintf(text, sizeof text, "%-22s %8.1f", what, ms);
    return std::string(text);
  };
  print_steps("login", f.login_steps, f.login_order,
              {{"decrypt_in_memory", bare("raw decrypt", m(f.raw_decrypt))},
               {"write_and_sync_plain_file", bare("write + fsync", m(f.write_plain) + m(f.fsync_plain))},
               {"decrypt_and_write_plain_file", bare("raw decrypt + write", m(f.raw_decrypt) + m(f.write_plain))},
               {"sync_plain_file", bare("fsync", m(f.fsync_plain))},
               {"init_pool", bare("SQLite open", m(f.sqlite_open))}},
              rounds);
  print_steps("logout", f.logout_steps, f.logout_order,
              {{"checkpoint", bare("checkpoint", m(f.checkpoint))},
               {"seal_in_memory", bare("raw seal", m(f.raw_seal))},
               {"write_and_sync_sealed_file", bare("write + fsync", m(f.write_sealed) + m(f.fsync_sealed))},
               {"seal_and_write_sealed_file", bare("raw seal + write", m(f.raw_seal) + m(f.write_sealed))},
               {"sync_sealed_file", bare("fsync", m(f.fsync_sealed))}},
              rounds);
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair(v.front(), v.back());
  };
  auto [login_lo, login_hi] = range(f.login_ratio);
  auto [logout_lo, logout_hi] = range(f.logout_ratio);
  std::printf("login  / (raw decrypt + write + fsync + open)       %5.2fx   rounds %.2f-%.2fx   (target at most 1.30x)\n",
              m(f.login) / login_base, login_lo, login_hi);
  std::printf("logout / (checkpoint + raw seal + write + fsync)    %5.2fx   rounds %.2f-%.2fx   (target at most 1.30x)\n",
              m(f.logout) / logout_base, logout_lo, logout_hi);
  fs::remove_all(home);
  runtime::shut_down_background_work();
  return 0;
}
