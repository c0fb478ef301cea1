// The Secret Service backend against a real keyring daemon on a private session bus. The bus and
// the daemon are started before the first libsecret call of this process (libsecret keeps its
// bus connection for the life of the process), so this suite lives in an executable of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen::platform {
namespace {

struct Keyring {
  test::TempDir dir;
  std::unique_ptr<test::ChildProcess> bus, daemon;
  bool ready = false;
  Keyring() { start(); }
  void start();
};

void Keyring::start() {
  Keyring& k = *this;
  {
    if (std::system("command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) return;
    auto addr = "unix:path=" + (k.dir.path() / "bus").string();
    std::filesystem::create_directories(k.dir.path() / "run");
    ::setenv("XDG_DATA_HOME", (k.dir.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (k.dir.path() / "run").c_str(), 1);
    ::setenv("HOME", k.dir.path().c_str(), 1);
    // A bus without service directories: nothing is started by activation, so the only Secret
    // Service on it is the daemon below (an activated one would have no unlocked collection).
    auto config = k.dir.path() / "bus.conf";
    test::write_file(config, fmt::format(R"(<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)", addr));
    k.bus = std::make_unique<test::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address"});
    if (!k.bus->wait_for_output("unix:")) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    // --unlock creates the login collection with the password read from standard input.
    k.daemon = std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "printf test | exec gnome-keyring-daemon --foreground --unlock "
                                                  "--components=secrets"});
    k.ready = test::eventually([] { return SecretServiceCredentialStore::answers(); }, std::chrono::seconds(15));
  }
}

Keyring& keyring() {
  static Keyring k;
  return k;
}

TEST(SecretServiceStore, StoresReadsAndDeletesWithNoEntryToldApart) {
  if (!keyring().ready) GTEST_SKIP() << "no keyring daemon could be started on a private bus";
  SecretServiceCredentialStore store;
  auto e = *store.entry("qvx_ai_match_system", "db_master_key");
  (void)e.delete_credential();
  auto missing = e.get_password();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::NoEntry);

  ASSERT_TRUE(e.set_password("00ff")) << e.set_password("00ff").error().message;
  ASSERT_TRUE(store.entry("qvx_ai_match_system", "auth_token")->set_password("token"));
  EXPECT_EQ(*e.get_password(), "00ff");
  ASSERT_TRUE(e.set_password("11ee"));
  EXPECT_EQ(*e.get_password(), "11ee");  // replaced, not duplicated
  EXPECT_EQ(*store.entry("qvx_ai_match_system", "auth_token")->get_password(), "token");

  ASSERT_TRUE(e.delete_credential());
  EXPECT_TRUE(e.get_password().error().no_entry());
  EXPECT_TRUE(e.delete_credential().error().no_entry());
}

TEST(SecretServiceStore, IsTheDefaultWhenItAnswers) {
  if (!keyring().ready) GTEST_SKIP() << "no keyring daemon could be started on a private bus";
  test::ScopedEnv env("CORVALEN_CREDENTIAL_STORE", std::nullopt);
  EXPECT_EQ(credential_store().backend_name(), "secret-service");
}

}  // namespace
}  // namespace corvalen::platform
