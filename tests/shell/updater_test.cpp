// The updater against the stand-in's version service: manifest, download, signature check and
// installation over a program file in a temporary folder.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "commands/app_handle.hpp"
#include "shell/updater.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string instead of failing, so such a problem
// shows up only as a mismatch in the caller's comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_.path() / "corvalen";
    // Large enough to arrive in several pieces.
    std::string bytes = "\x7f" "ELF";
    // Appends "0", "7919", "15838" and so on until the size reaches 300,000 bytes. The content is
    // the same on every run, and it hardly repeats, so a lost or swapped piece would change the
    // comparison with the installed file.
    for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i * 7919);
    write_all(package_, bytes);
    installed_ = dir_.path() / "bin" / "corvalen";
    // An output stream does not create missing folders, so bin must exist before the old program
    // is written.
    fs::create_directories(installed_.parent_path());
    write_all(installed_, "old program");
  }

  void publish(const std::string& version, const std::string& alter = "") {
    std::vector<std::string> args{"release", "--version", version, "--file", package_.string(), "--notes", "修复若干问题"};
    if (!alter.empty()) args.insert(args.end(), {"--alter", alter});
    cloud_.cli(args);
  }

  // The result has two layers: the outer one carries an error, the inner one is empty when there
  // is no update. A function that returns a value cannot use ASSERT, so a failed check is recorded
  // and an empty offer is returned.
  updater::UpdateOffer offer() {
    auto o = updater::fetch_update_offer(cloud_.base_url(), "0.9.0");
    EXPECT_TRUE(o.has_value()) << o.error();
    EXPECT_TRUE(o.has_value() && o->has_value());
    return o && *o ? **o : updater::UpdateOffer{};
  }

  // The keys are chosen from the offer's own URL. installed_ is read at the time of the call, so a
  // test can point it elsewhere first. Without `events` the progress reports are dropped.
  std::expected<void, std::string> install(const updater::UpdateOffer& o, std::vector<nlohmann::json>* events = nullptr) {
    auto keys = updater::trusted_keys(o.url);
    return updater::download_verify_install(o, keys, installed_, dir_.path() / "kept", [&](const nlohmann::json& e) {
      if (events) events->push_back(e);
    });
  }

  TempDir dir_;
  CloudStandIn cloud_;
  fs::path package_;
  fs::path installed_;
};

TEST_F(UpdaterTest, ManifestOffersOnlyANewerRelease) {
  // With nothing published, the answer is still a success holding no offer, not an error.
  auto none = updater::fetch_update_offer(cloud_.base_url(), "0.9.0");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  publish("0.9.0");
  none = updater::fetch_update_offer(cloud_.base_url(), "0.9.0");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "the running version itself is no update";

  // Parts compare as numbers, 10 against 9. Compared as text, "0.10.0" would sort before "0.9.0"
  // and no offer would come.
  publish("0.10.0");
  auto o = offer();
  EXPECT_EQ(o.version, "0.10.0");
  EXPECT_EQ(o.notes, "修复若干问题");
  EXPECT_TRUE(o.url.starts_with(cloud_.base_url())) << o.url;
}

TEST_F(UpdaterTest, VerifiedPackageReplacesTheProgramWithProgress) {
  publish("0.9.1");
  std::vector<nlohmann::json> events;
  auto r = install(offer(), &events);
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(read_all(installed_), read_all(package_));
  struct stat st{};
  ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The old program was written by a
  // plain stream, which sets no execute bit, so 0755 must come from the installation.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);

  // The least possible sequence is Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["contentLength"], fs::file_size(package_));
  EXPECT_EQ(events.back()["event"], "Finished");
  // The chunk lengths are increments, not running totals, so their sum has to equal the file size.
  std::uint64_t received = 0;
  for (const auto& e : events)
    if (e["event"] == "Progress") received += e["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(received, fs::file_size(package_));
}

TEST_F(UpdaterTest, AlteredSignatureOrPackageIsRefusedAndNothingIsWritten) {
  for (const char* alter : {"signature", "package"}) {
    SCOPED_TRACE(alter);
    publish("0.9.1", alter);
    // offer() succeeds even for an altered release; the refusal comes only from install().
    auto r = install(offer());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("更新包签名校验失败，已拒绝安装"), std::string::npos) << r.error();
    EXPECT_EQ(read_all(installed_), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()), 1);
    // The fallback folder is not even created, so an unverified package is not kept there either.
    EXPECT_FALSE(fs::exists(dir_.path() / "kept"));
  }
}

TEST_F(UpdaterTest, PackageSignedWithAKeyNotBuiltInIsRefused) {
  publish("0.9.1");
  auto o = offer();
  auto package = read_all(package_);
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  // The same bytes and signature pass with the full key set, so the refusal below can only come
  // from the smaller one.
  ASSERT_TRUE(updater::verify_package(bytes, o.signature, updater::trusted_keys(o.url)).has_value());

  // The release key alone (the stand-in signs with the test key).
  auto release = updater::parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkVDM0JEMjYwRDE4NzU2QgpSV1JyZFJnTkpyM0R2cTdLb3cvKzZyT2U4UllwaHQ4V2syUEVJTFY4SUV5YzljbDBVYmxkRUt1MAo=");
  ASSERT_TRUE(release.has_value()) << release.error();
  std::vector<updater::PublicKey> only_release{*release};
  auto r = updater::verify_package(bytes, o.signature, only_release);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "签名所用的密钥不受本程序信任");

  EXPECT_FALSE(updater::verify_package(bytes, "not a signature", updater::trusted_keys(o.url)).has_value());
}

// The stand-in's test key has a public private half: a package from anywhere but this machine is
// never accepted under it, even in a build that trusts it for the browser tests.
TEST_F(UpdaterTest, TheTestKeyCountsOnlyForPackagesServedFromLoopback) {
  publish("0.9.1");
  auto o = offer();
  auto package = read_all(package_);
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  ASSERT_TRUE(updater::is_loopback_url(o.url)) << o.url;
  // Package and signature are unchanged; only the URL that selects the keys differs.
  auto remote = updater::verify_package(bytes, o.signature, updater::trusted_keys("https://updates.example.com/p"));
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "签名所用的密钥不受本程序信任");

  struct Case { const char* url; bool loopback; };
  // The whole host decides. A name that merely begins with a loopback address is remote, and text
  // before an "@" is user information, not the host. A file URL has no network host, and a private
  // network address is not loopback.
  for (auto [url, loopback] : {Case{"http://127.0.0.1:8080/p", true}, Case{"https://localhost/p", true},
                               Case{"http://[::1]:9/p", true}, Case{"http://127.0.0.1.example.com/p", false},
                               Case{"http://localhost@evil.example/p", false}, Case{"file:///tmp/p", false},
                               Case{"http://10.0.0.1/p", false}}) {
    EXPECT_EQ(updater::is_loopback_url(url), loopback) << url;
  }
}

TEST_F(UpdaterTest, UnwritableInstallFolderKeepsTheVerifiedProgramAndSaysHow) {
  publish("0.9.1");
  // A folder that cannot be written even by root: a path through a regular file.
  write_all(dir_.path() / "blocked", "a file");
  installed_ = dir_.path() / "blocked" / "corvalen";
  auto r = install(offer());
  ASSERT_FALSE(r.has_value());
  // The kept copy's name carries the offered version.
  auto kept = dir_.path() / "kept" / "corvalen-0.9.1";
  EXPECT_NE(r.error().find(kept.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("复制为 " + installed_.string()), std::string::npos) << r.error();
  EXPECT_EQ(read_all(kept), read_all(package_));
}

TEST(UpdaterCalls, RestartAsksForExitAndRemembersTheProgram) {
  HeadlessAppHandle app;
  // Starts at -1 so that 0 can only come from the exit callback.
  int exit_code = -1;
  app.on_exit([&](int code) { exit_code = code; });
  std::optional<Reply> reply;
  // The return value says whether the call is known; the outcome arrives through the callback. The
  // reply is checked straight afterwards, so the callback must have run before the call returns.
  ASSERT_TRUE(updater::run_update_call("process|restart", app, [&](Reply r) { reply = std::move(r); }));
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(exit_code, 0);
  auto program = updater::take_restart_request();
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(fs::exists(*program)) << program->string();
  // Taking the request clears it, so a second take finds nothing.
  EXPECT_FALSE(updater::take_restart_request().has_value());

  // Installing before any check found an update.
  ASSERT_TRUE(updater::run_update_call("updater|download_and_install", app, [&](Reply r) { reply = std::move(r); }));
  // `reply` still held the successful restart answer, so a false `ok` also proves that this call
  // replied.
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, "未发现可用更新");
  EXPECT_FALSE(updater::run_update_call("updater|unknown", app, [](Reply) {}));
}

TEST(UpdaterVersions, NewerIsComparedPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // The first differing part decides: for 0.10.0 and 0.9.9 the zeros tie and 10 beats 9. A leading
  // "v" is ignored, and a version with a suffix such as -beta ranks below the same version without
  // it.
  for (const auto& c : std::initializer_list<Case>{{"0.10.0", "0.9.9", true},
                                                   {"0.9.1", "0.9.0", true},
                                                   {"1.0", "0.9.9", true},
                                                   {"0.9.0", "0.9.0", false},
                                                   {"0.9.0", "0.10.0", false},
                                                   {"v1.2.0", "1.1.9", true},
                                                   {"1.0.0", "1.0.0-beta", true},
                                                   {"1.0.0-beta", "1.0.0", false}}) {
    EXPECT_EQ(updater::is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace corvalen::test
