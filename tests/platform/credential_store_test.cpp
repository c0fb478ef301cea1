/*
 * Exercises credential storage through entries, each addressed by a service and an account, and
 * checks which kind of error a failed operation reports. Most tests work on a JSON file in a
 * temporary folder, reached through one store or through several stores on the same path, so that
 * locking and rereading are tested as they would be between processes. The last two tests go
 * through credential_store(), whose backend follows the environment at the time of the call, so
 * the variables are set before it.
 */
#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace corvalen::platform {
namespace {

using test::TempDir;

struct FileStoreTest : ::testing::Test {
  TempDir dir;
  // Members are initialised in the order written: the path needs dir, and the store needs the
  // path. The "data" folder is not created here, which lets a test start from a folder that does
  // not exist.
  std::filesystem::path file = dir.path() / "data" / "credentials.json";
  FileCredentialStore store{file};

  // Dereferences the result unchecked, so the names must be valid ones; the test of refused names
  // calls store.entry itself.
  CredentialEntry entry(std::string_view service, std::string_view account) {
    return *store.entry(service, account);
  }
};

TEST_F(FileStoreTest, WritesReadsReplacesAndDeletesEntries) {
  auto e = entry("qvx_ai_match_system", "auth_token");
  auto missing = e.get_password();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::NoEntry);

  ASSERT_TRUE(e.set_password("token-1"));
  ASSERT_TRUE(entry("qvx_ai_match_system", "db_master_key").set_password("key"));
  // Shares the account name "auth_token" with the first entry, so the deletion below also shows
  // that the service is part of the key.
  ASSERT_TRUE(entry("qvx_ai_match_device", "auth_token").set_password("other service"));
  EXPECT_EQ(*e.get_password(), "token-1");
  ASSERT_TRUE(e.set_password(""));
  EXPECT_EQ(*e.get_password(), "");  // an empty secret is an entry, not a missing one

  ASSERT_TRUE(e.delete_credential());
  EXPECT_TRUE(e.get_password().error().no_entry());
  EXPECT_TRUE(e.delete_credential().error().no_entry());
  EXPECT_EQ(*entry("qvx_ai_match_system", "db_master_key").get_password(), "key");
  EXPECT_EQ(*entry("qvx_ai_match_device", "auth_token").get_password(), "other service");

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileStoreTest, ADamagedFileIsUnavailableAndIsNeverOverwritten) {
  // One sample for each level that can be wrong: no JSON at all, an array at the top, a service
  // that is not an object, a secret that is not a string.
  for (std::string_view garbage : {"not json", "[1,2]", R"({"svc": "flat"})", R"({"svc": {"acc": 5}})"}) {
    test::write_file(file, garbage);
    auto e = entry("qvx_ai_match_system", "db_master_key");
    auto r = e.get_password();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialError::Kind::Unavailable) << garbage;
    EXPECT_EQ(e.set_password("x").error().kind, CredentialError::Kind::Unavailable);
    EXPECT_EQ(e.delete_credential().error().kind, CredentialError::Kind::Unavailable);
    // Comparing the contents after the refused write and deletion shows that neither replaced the
    // file with a fresh one, which would lose whatever could still be recovered from it.
    EXPECT_EQ(test::read_file(file), garbage);
  }
  // A folder where the file should be cannot be read either.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  EXPECT_EQ(entry("s", "a").get_password().error().kind, CredentialError::Kind::Unavailable);
}

TEST_F(FileStoreTest, AMissingDataFolderMeansNoEntryAndAFailingLocatorMeansUnavailable) {
  EXPECT_TRUE(entry("s", "a").get_password().error().no_entry());
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));  // reading creates nothing
  // This store gets a function that finds the path instead of the path itself; its error text must
  // arrive unchanged as the message.
  FileCredentialStore broken([] { return std::expected<std::filesystem::path, std::string>(std::unexpected("no home")); });
  auto r = broken.entry("s", "a")->get_password();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialError::Kind::Unavailable);
  EXPECT_EQ(r.error().message, "no home");
}

TEST_F(FileStoreTest, EntriesNeedNamesWithoutControlCharacters) {
  for (auto [svc, acc] : {std::pair{"", "a"}, std::pair{"s", ""}, std::pair{"s\n", "a"}}) {
    auto e = store.entry(svc, acc);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, CredentialError::Kind::InvalidEntry);
  }
}

TEST_F(FileStoreTest, ConcurrentWritersOfDifferentEntriesLoseNothing) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // A store of its own per thread: only the lock file serialises them, as between processes.
      FileCredentialStore own(file);
      // ASSERT_TRUE returns from the lambda only, so a failure ends this thread's writes while the
      // others go on. Names such as "3-7" are unique per thread and round, 80 in all.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(own.entry("svc", fmt::format("{}-{}", t, i))->set_password("v"));
    });
  }
  // Destroying a jthread joins it, so the writers have all finished before the entries are read.
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(entry("svc", fmt::format("{}-{}", t, i)).get_password()) << t << i;
  }
}

// A store answers repeated reads from the file it read last; every change of the file, by another
// store as by another process, by an edit in place or a removal, is still seen at the next read.
TEST_F(FileStoreTest, ARepeatedReadSeesEveryChangeOfTheFileWhoeverMadeIt) {
  FileCredentialStore other(file);
  auto mine = entry("svc", "acc");
  auto theirs = *other.entry("svc", "acc");
  ASSERT_TRUE(mine.set_password("1"));
  EXPECT_EQ(*mine.get_password(), "1");
  EXPECT_EQ(*mine.get_password(), "1");

  // The same size, most likely within the same time stamp: the file is another one all the same.
  ASSERT_TRUE(theirs.set_password("2"));
  EXPECT_EQ(*mine.get_password(), "2");
  ASSERT_TRUE(theirs.delete_credential());
  EXPECT_TRUE(mine.get_password().error().no_entry());

  ASSERT_TRUE(mine.set_password("3"));
  EXPECT_EQ(*theirs.get_password(), "3");
  EXPECT_EQ(*mine.get_password(), "3");
  // Changes the file without going through a store, so nothing but the file itself can tell the
  // reader that what it last read is out of date.
  test::write_file(file, R"({"svc":{"acc":"edited in place"}})");
  EXPECT_EQ(*mine.get_password(), "edited in place");

  std::filesystem::remove(file);
  EXPECT_TRUE(mine.get_password().error().no_entry());
  test::write_file(file, R"({"svc":{"acc":"4"}})");
  EXPECT_EQ(*mine.get_password(), "4");
  auto next = file;
  next += ".next";
  test::write_file(next, "damaged");
  // The rename swaps in a different file under the same name. The "4" read just before must not be
  // returned in its place.
  std::filesystem::rename(next, file);
  EXPECT_EQ(mine.get_password().error().kind, CredentialError::Kind::Unavailable);
}

TEST(CredentialStoreChoice, TheEnvironmentForcesTheBackend) {
  {
    test::ScopedEnv env("CORVALEN_CREDENTIAL_STORE", "file");
    EXPECT_EQ(credential_store().backend_name(), "file");
  }
  {
    test::ScopedEnv env("CORVALEN_CREDENTIAL_STORE", "secret-service");
    EXPECT_EQ(credential_store().backend_name(), "secret-service");
  }
  {
    // Without a session bus the probe cannot answer, so the default is the file.
    test::ScopedEnv env("CORVALEN_CREDENTIAL_STORE", std::nullopt);
    // Both variables are cleared because a session bus can be found by its address or by its
    // socket in the runtime folder.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(SecretServiceCredentialStore::answers());
  }
}

TEST(CredentialStoreChoice, TheDefaultFileLivesInTheDataFolder) {
  TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  test::ScopedEnv env("CORVALEN_CREDENTIAL_STORE", "file");
  ASSERT_TRUE(credential_store().entry("qvx_ai_match_system", "auth_token")->set_password("t"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "com.vantlor.engine" / "credentials.json"));
}

}  // namespace
}  // namespace corvalen::platform
