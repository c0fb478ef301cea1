// A key custody of its own for each test: a file credential store and a data folder in a
// temporary folder, a device id and a clock the test sets, and a file system that can fail steps.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/credential_store.hpp"
#include "support/faulty_file_system.hpp"
#include "support/test_support.hpp"
#include "keys/master_key.hpp"

namespace corvalen::test {

struct CustodyFixture : ::testing::Test {
  TempDir tmp;
  // The application data folder exists before any key is looked up (start-up creates it).
  std::filesystem::path data = [this] {
    std::filesystem::create_directories(tmp.path() / "data");
    return tmp.path() / "data";
  }();
  std::filesystem::path store_file = tmp.path() / "store" / "credentials.json";
  platform::FileCredentialStore store{store_file};
  std::optional<std::string> device = "3f0c2a1e-8d4b-4c6a-9e2f-5b7d1a0c9e8f";
  std::uint64_t now = 1'700'000'000;
  FaultyFileSystem fs;
  crypto::KeyCustody custody{crypto::KeyCustodyDeps{
      .store = [this]() -> platform::CredentialStore& { return store; },
      .device_id = [this]() -> std::expected<std::string, std::string> {
        if (!device) return std::unexpected(std::string("无法获取 APPDATA: no home"));
        return *device;
      },
      .fs = &fs,
      .now_seconds = [this] { return now; },
      .fallback_dir = [this]() -> std::optional<std::filesystem::path> { return data; },
  }};

  platform::CredentialEntry master_entry() { return *store.entry("qvx_ai_match_system", "db_master_key"); }
  // The master key, which must be found.
  crypto::Key32 master() {
    auto k = custody.get_or_restore_master_key(data);
    EXPECT_TRUE(k) << (k ? "" : k.error().to_string());
    return k ? *k : crypto::Key32{};
  }
};

}  // namespace corvalen::test
