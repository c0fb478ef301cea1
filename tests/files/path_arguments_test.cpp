// Every command that takes a path refuses one holding U+0000 before it touches a file: the system
// calls would end the name at that character and reach the file named by the part before it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/account_db.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PathArguments, APathHoldingNulIsRefusedBeforeAnyFileIsTouched) {
  test::TestApp app;
  test::AccountDb account{app};
  test::TempDir dir;
  // The files that the part before the NUL names: they must be neither read nor replaced.
  const fs::path existing = dir.path() / "a.txt";
  test::write_file(existing, "original");
  const std::string nul_path = existing.string() + std::string("\0.png", 5);
  const std::string nul_backup = (dir.path() / "b.qvx_bak").string() + std::string("\0.txt", 5);

  struct Case {
    std::string command;
    json args;
    std::string key;  // the argument named in the refusal
  };
  const Case cases[] = {
      {"read_file_as_base64", {{"path", nul_path}}, "path"},
      {"get_file_size", {{"path", nul_path}}, "path"},
      {"save_upload_file", {{"filePath", nul_path}}, "filePath"},
      {"write_temp_file", {{"data", "aGk="}, {"extension", std::string("png\0/../../x", 12)}}, "extension"},
      {"upload_file_to_oss", {{"filePath", nul_path}, {"jwtToken", "t"}, {"apiBaseUrl", "http://127.0.0.1:9"}}, "filePath"},
      {"upload_avatar", {{"filename", nul_path}, {"base64Data", "aGk="}, {"entityType", "members"}}, "filename"},
      {"upload_attachment", {{"params", {{"entityType", "member"}, {"entityId", 5}, {"filePath", nul_path}}}}, "params"},
      {"export_encrypted_backup", {{"password", "pw"}, {"savePath", nul_backup}, {"enableEscrow", false}}, "savePath"},
      {"import_secure_backup", {{"password", "pw"}, {"filePath", nul_path}}, "filePath"},
      {"recover_from_escrow", {{"escrowKeyPath", nul_path}, {"backupPath", existing.string()}}, "escrowKeyPath"},
      {"recover_from_escrow", {{"escrowKeyPath", existing.string()}, {"backupPath", nul_path}}, "backupPath"},
      // Lists of paths: any entry holding U+0000 refuses the list, with the same text.
      {"parse_client_text", {{"jwtToken", "t"}, {"text", "x"}, {"imagePaths", {existing.string(), nul_path}}}, "imagePaths"},
      {"parse_client_materials", {{"jwtToken", "t"}, {"materialPaths", {nul_path}}}, "materialPaths"},
      {"analyze_match_progress", {{"jwtToken", "t"}, {"workOrderId", 1}, {"imagePaths", {nul_path}}}, "imagePaths"},
      {"add_work_order_followup", {{"orderId", 1}, {"content", "x"}, {"imagePaths", {"", nul_path}}}, "imagePaths"},
      {"spawn_background_ai_parse", {{"request", {{"jwtToken", "t"}, {"text", "x"}, {"imagePaths", {nul_path}}}}}, "request"},
  };
  for (const auto& c : cases) {
    auto r = test::invoke(app, c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    if (!r.value.is_string()) {
      ADD_FAILURE() << c.command << ": " << r.value.dump();
      continue;
    }
    const std::string text = r.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(fmt::format("invalid args `{}` for command `{}`: invalid value: string ", c.key,
                                             c.command)))
        << text;
    EXPECT_TRUE(text.ends_with(", expected a file path without U+0000")) << text;
  }
  EXPECT_EQ(test::read_file(existing), "original");
  EXPECT_FALSE(fs::exists(dir.path() / "b.qvx_bak"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "uploads"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "attachments" / "member"));
  EXPECT_FALSE(fs::exists(account.data_dir() / "avatars" / "members")) << "no avatar written";
}

}  // namespace
}  // namespace corvalen
