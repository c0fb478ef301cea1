// The formats checked against an independent implementation: a Python script written from the
// byte layouts alone opens what this program writes, and this program opens what the script writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "custody_fixture.hpp"
#include "domain/pool.hpp"
#include "keys/field_crypto.hpp"
#include "keys/sealed_file.hpp"

namespace corvalen::crypto {
namespace {

// Exchanges sealed databases, a queued payload and the key backup between the program and a Python
// script, and compares what each side recovers. The tests hand the account id, file paths and the
// master key in hex to py(), which builds one shell command, lets run() execute it and expects
// status 0. SetUp tries the cryptography import first and skips the test if it fails.
struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, {}};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The loop has read the output to its end, so pclose only has to wait for the command. It
  // returns a wait status, in which 0 means a normal exit with code 0.
  return {::pclose(p), out};
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// Debian's interpreter, whose python3-cryptography the project installs; any python3 otherwise.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

struct InteropTest : test::CustodyFixture {
  std::string script = (test::source_dir() / "tests/keys/interop/sealed_formats.py").string();
  // As a 64-bit big-endian number, -3 is seven bytes FF followed by FD.
  std::int64_t account = -3;  // a negative id shows the two's-complement info
  std::filesystem::path db = user_db_path(data, account);
  test::FaultyFileSystem quiet;
  SealingContext ctx{&custody, &quiet};

  void SetUp() override {
    if (run(python() + " -c 'import cryptography' 2>&1").status != 0) {
      GTEST_SKIP() << "python3 with the cryptography package is not installed";
    }
  }
  std::string py(const std::string& args) {
    // Error output joins the result, so a Python traceback shows in the failure text. It also
    // means that a stray warning would break the exact comparisons of queue-open and backup-open.
    auto r = run(fmt::format("{} {} {} 2>&1", python(), shell_quote(script), args));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string master_hex() { return hex_encode(master().view()); }
};

TEST_F(InteropTest, TheScriptOpensWhatTheProgramSealed) {
  std::string content = as_string(random_bytes(70'000));
  test::write_file(db, content);
  auto sealed = encrypt_database_file(db, account, ctx);
  ASSERT_TRUE(sealed) << sealed.error();
  auto out = tmp.path() / "from_python.db";
  py(fmt::format("open {} {} {} {}", master_hex(), account, shell_quote(sealed->string()), shell_quote(out.string())));
  EXPECT_EQ(test::read_file(out), content);
}

TEST_F(InteropTest, TheProgramOpensWhatTheScriptSealed) {
  std::string content = as_string(random_bytes(50'000));
  auto plain = tmp.path() / "plain.db";
  test::write_file(plain, content);
  auto enc = db_side_file(db, "db.enc");
  std::filesystem::create_directories(enc.parent_path());
  py(fmt::format("seal {} {} {} {}", master_hex(), account, shell_quote(plain.string()), shell_quote(enc.string())));
  auto opened = decrypt_database_file(enc, account, ctx);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(test::read_file(*opened), content);
}

TEST_F(InteropTest, TheScriptReadsQueuedPayloadsAndTheKeyBackup) {
  auto q = encrypt_queue_payload(custody, R"({"成员":"张三"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(py(fmt::format("queue-open {} {}", master_hex(), shell_quote(*q))), R"({"成员":"张三"})");
  // This command gets the device value and the backup file but no master key, so the right hex can
  // only have come out of the backup.
  EXPECT_EQ(py(fmt::format("backup-open {} {}", shell_quote(*device), shell_quote((data / "master_key_cache.json").string()))),
            master_hex());
}

}  // namespace
}  // namespace corvalen::crypto
