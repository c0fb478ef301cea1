#include "commands/cloud_salt/device_id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "support/ipc.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

struct DeviceIdTest : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path config = dir.path() / "config";
  std::filesystem::path file = config / "com.vantlor.engine" / "device_id";
  platform::FileCredentialStore store{dir.path() / "credentials.json"};
  std::optional<std::string> config_error;

  DeviceIdentity identity() {
    return DeviceIdentity(
        [this]() -> std::expected<std::filesystem::path, std::string> {
          if (config_error) return std::unexpected(*config_error);
          return config;
        },
        [this]() -> platform::CredentialStore& { return store; });
  }
  platform::CredentialEntry old_entry() { return *store.entry("qvx_ai_match_device", "device_id"); }
};

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  return s.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

TEST_F(DeviceIdTest, ANewInstallationCreatesTheFolderAndAStableId) {
  auto id = identity().device_id_or_create();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_TRUE(is_uuid_v4(*id)) << *id;
  EXPECT_EQ(test::read_file(file), *id);  // no line end
  EXPECT_EQ(*identity().device_id_or_create(), *id);  // the next process reads it back
}

TEST_F(DeviceIdTest, AStoredIdIsTrimmedAndTheFileLeftAsItIs) {
  test::write_file(file, "  my-device\n");
  EXPECT_EQ(*identity().device_id_or_create(), "my-device");
  EXPECT_EQ(test::read_file(file), "  my-device\n");
}

TEST_F(DeviceIdTest, ABlankFileGetsANewIdWrittenIntoIt) {
  test::write_file(file, " \n");
  auto id = identity().device_id_or_create();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_v4(*id));
  EXPECT_EQ(test::read_file(file), *id);
}

// The id goes into the X-Device-Id header: a line break would start a header of its own there, and
// a U+0000 would cut the id short. Such a file or old entry holds no id, as a blank one does.
TEST_F(DeviceIdTest, AFileOrOldEntryWithAControlCharacterGetsANewIdInstead) {
  for (const std::string& held : {std::string("my-device\r\nX-Evil: 1"), std::string("\x06\0\0\0" "1c", 6),
                                 std::string("dev\tice"), std::string("dev\x7fice")}) {
    SCOPED_TRACE(::testing::PrintToString(held));
    test::write_file(file, held);
    auto id = identity().device_id_or_create();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    EXPECT_EQ(test::read_file(file), *id);
  }
  std::filesystem::remove(file);
  ASSERT_TRUE(old_entry().set_password("legacy\ndevice"));
  auto id = identity().device_id_or_create();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_v4(*id)) << *id;
  EXPECT_EQ(test::read_file(file), *id);
}

TEST_F(DeviceIdTest, AnIdFromTheOldStoreEntryMovesIntoTheFile) {
  ASSERT_TRUE(old_entry().set_password("legacy-device"));
  EXPECT_EQ(*identity().device_id_or_create(), "legacy-device");
  EXPECT_EQ(test::read_file(file), "legacy-device");  // written although the folder did not exist
  EXPECT_TRUE(old_entry().get_password().error().no_entry());
  EXPECT_EQ(*identity().device_id_or_create(), "legacy-device");
}

TEST_F(DeviceIdTest, TheProcessKeepsItsFirstIdAndAFailureIsNotCached) {
  auto ident = identity();
  config_error = "HOME is not set";
  auto failed = ident.device_id_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::unknown("无法获取 APPDATA: HOME is not set"));
  EXPECT_EQ(failed.error().to_json()["message"], "错误: 无法获取 APPDATA: HOME is not set");

  config_error.reset();
  auto id = ident.device_id_or_create();
  ASSERT_TRUE(id);
  std::filesystem::remove(file);
  EXPECT_EQ(*ident.device_id_or_create(), *id);
}

// The first calls of a process can come at once (the login's background key work beside the
// device registration): they all get the one id that the file keeps, or the device registers an
// id it then does not send. Repeated on fresh folders, since the calls meet only now and then.
TEST_F(DeviceIdTest, FirstCallsAtOnceAllGetTheIdTheFileKeeps) {
  for (int round = 0; round < 200; ++round) {
    std::filesystem::remove_all(config);
    auto ident = identity();
    std::array<std::string, 8> got;
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < static_cast<int>(got.size())) std::this_thread::yield();
        got[i] = ident.device_id_or_create().value_or("<failed>");
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : got) ASSERT_EQ(id, got[0]) << "round " << round;
    ASSERT_EQ(test::read_file(file), got[0]) << "round " << round;
  }
}

TEST(DeviceIdCommand, AnswersWithTheIdAsAJsonString) {
  test::TempDir dir;
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  test::ScopedEnv backend("CORVALEN_CREDENTIAL_STORE", "file");
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  test::TestApp app;
  auto r = test::invoke(app, "get_device_id");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(r.value.is_string());
  EXPECT_EQ(test::invoke(app, "get_device_id").value, r.value);
  // The process keeps the first id it resolved, which an earlier test of this binary may have
  // made in its own folder; the command answers that id.
  EXPECT_EQ(r.value, device_id_or_create().value());
}

}  // namespace
}  // namespace corvalen
