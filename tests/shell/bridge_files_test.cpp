// The bridge's file routes against hostile requests: a folder swapped for a link while files are
// served, upload extensions that would put odd characters into a file name, and byte ranges that
// cannot be served or come several at once.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "bridge/byte_ranges.hpp"
#include "bridge/http_bridge.hpp"
#include "bridge/local_files.hpp"
#include "commands/dispatcher.hpp"
#include "platform/paths.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "support/path_exchange.hpp"
#include "support/test_support.hpp"

namespace corvalen::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

class BridgeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeOptions o;
    o.token = "t0ken";
    o.catalogue = &catalogue;
    bridge = std::make_unique<HttpBridge>(app, o);
    ASSERT_TRUE(bridge->start());
    client = std::make_unique<httplib::Client>("127.0.0.1", bridge->port());
    client->set_read_timeout(10, 0);
    auto dir = platform::app_data_dir();
    ASSERT_TRUE(dir);
    data = *dir;
    // Any authorised call sets the page's file cookie.
    auto ipc = client->Post("/ipc/path|app_data_dir", {{"Authorization", "Bearer t0ken"}}, "{}", "application/json");
    ASSERT_TRUE(ipc);
    ASSERT_EQ(ipc->status, 200);
    const std::string set_cookie = ipc->get_header_value("Set-Cookie");
    cookie = {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
  }

  std::string address(const fs::path& p) const { return std::string(kLocalFilePrefix) + p.string(); }

  test::IsolatedHome home;
  Catalogue catalogue;
  test::TestApp app;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<httplib::Client> client;
  fs::path data;
  httplib::Headers cookie;
};

// A thread keeps exchanging a folder under the attachments with a link to a decoy folder outside
// while the page's requests run: every answer is the real file or a refusal, never the decoy.
TEST_F(BridgeFiles, AFolderSwappedForALinkNeverServesWhatTheLinkNames) {
  const fs::path member = data / "attachments/member/7";
  test::write_file(member / "photo.jpg", "REAL");
  test::write_file(data / "decoy/photo.jpg", "DECOY");
  const fs::path link = data / "attachments/member/7-link";
  fs::create_symlink(data / "decoy", link);

  test::PathExchange exchange(member, link);
  // Several clients at once, each at least a fixed number of requests.
  constexpr int kClients = 4, kRequests = 1500;
  std::atomic<int> real{0}, refused{0}, decoy{0}, other{0}, requests{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client mine("127.0.0.1", bridge->port());
      mine.set_read_timeout(10, 0);
      for (int i = 0; !test::race_may_end(i, kRequests, real, refused, decoy); ++i) {
        ++requests;
        auto r = mine.Get(address(member / "photo.jpg"), cookie);
        if (!r) {
          ++other;
        } else if (r->body.find("DECOY") != std::string::npos) {
          ++decoy;
        } else if (r->status == 200 && r->body == "REAL") {
          ++real;
        } else if (r->status == 403 || r->status == 404) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const long swaps = exchange.swaps();

  EXPECT_EQ(decoy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(real + refused + decoy + other, requests.load());
  // Both states were seen, so the swap ran under the requests.
  EXPECT_GT(real.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(swaps, 0);
}

// A link that stays is refused wherever it sits on the path, and ".." is taken by its letters.
TEST_F(BridgeFiles, ALinkAnywhereOnThePathIsRefused) {
  test::write_file(data / "attachments/member/8/a.jpg", "A");
  test::write_file(data / "secret.db", "SQLite format 3");
  fs::create_directories(data / "attachments/member/9");
  fs::create_symlink(data / "attachments/member/8", data / "attachments/member/9/inner");
  fs::create_symlink(data, data / "attachments/up");
  const std::pair<fs::path, int> cases[] = {
      {data / "attachments/member/8/a.jpg", 200},
      {data / "attachments/member/9/inner/a.jpg", 403},
      {data / "attachments/up/secret.db", 403},
      {data / "attachments/member/8/../8/a.jpg", 200},
      {data / "attachments/member/8/./a.jpg", 200},
      {data / "attachments/member/8/a.jpg/", 404},
      {data / "attachments", 403},
  };
  for (const auto& [path, status] : cases) {
    auto r = client->Get(address(path), cookie);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body.find("SQLite"), std::string::npos) << path;
  }
}

// Upload extensions are ASCII letters and digits only, at most 16 of them: nothing else reaches a
// file name, and what is refused leaves no file behind.
TEST_F(BridgeFiles, UploadExtensionsAreLettersAndDigitsOnly) {
  struct Case {
    std::string query;      // as the address carries it
    const char* suffix;     // null: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"png", ".png", ""},
      {"jpeg", ".jpeg", ""},
      {"mp4", ".mp4", ""},
      {".PDF", ".pdf", ""},
      {"png%00.txt", nullptr, "错误: 非法扩展名: png\0.txt"s},
      {"png%0d%0a", nullptr, "错误: 非法扩展名: png\r\n"},
      {"png%09", nullptr, "错误: 非法扩展名: png\t"},
      {"png%e2%80%ae", nullptr, "错误: 非法扩展名: png\u202e"},
      {"..%2Fx", nullptr, "错误: 非法扩展名: ../x"},
      {"abcdefghijklmnopq", nullptr, "错误: 扩展名过长: abcdefghijklmnopq"},
  };
  client->set_read_timeout(10, 0);
  for (const auto& c : cases) {
    auto r = client->Post("/upload-file?extension=" + c.query, {{"Authorization", "Bearer t0ken"}}, "abc",
                          "application/octet-stream");
    ASSERT_TRUE(r) << c.query;
    if (!c.suffix) {
      EXPECT_EQ(r->status, 400) << c.query;
      EXPECT_EQ(json::parse(r->body)["message"], c.message) << c.query << " " << r->body;
      continue;
    }
    ASSERT_EQ(r->status, 200) << c.query << r->body;
    fs::path stored = json::parse(r->body).get<std::string>();
    EXPECT_EQ(stored.extension(), c.suffix);
    EXPECT_EQ(test::read_file(stored), "abc");
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(data / "uploads")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '.'; }))
        << name;
    ++files;
  }
  EXPECT_EQ(files, 4u);
}

// A range that cannot be served gets 416 with the size; several ranges, and a header that is no
// byte range, get the whole file; one range gets exactly its bytes.
TEST_F(BridgeFiles, RangesAreServedOrRefusedWithTheSize) {
  const std::string content = "0123456789";
  test::write_file(data / "attachments/member/3/doc.txt", content);
  const std::string path = address(data / "attachments/member/3/doc.txt");
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" none
    std::string body;
  };
  std::string ten_ranges = "bytes=0-";
  for (int i = 1; i < 10; ++i) ten_ranges += ", 0-";
  const Case cases[] = {
      {"bytes=99999999999-", 416, "bytes */10", ""},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {ten_ranges, 200, "", content},
      {"bytes=0-1, 4-5", 200, "", content},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", content},
      {"bytes=8-99999999999", 206, "bytes 8-9/10", "89"},
      {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
      {"bytes=8-99999999999999999999999", 206, "bytes 8-9/10", "89"},
      {"bytes=5-2", 200, "", content},
      {"items=0-1", 200, "", content},
      {"bytes=a-b", 200, "", content},
      {"bytes=", 200, "", content},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = cookie;
    headers.emplace("Range", c.range);
    auto r = client->Get(path, headers);
    EXPECT_TRUE(r) << c.range;
    if (!r) continue;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain") << c.range;
    }
  }
  // Header names are not case-sensitive; and a route that serves no file ignores the header.
  httplib::Headers lower = cookie;
  lower.emplace("range", "bytes=2-4");
  auto part = client->Get(path, lower);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  auto ipc = client->Post("/ipc/path|app_data_dir", {{"Authorization", "Bearer t0ken"}, {"Range", "bytes=5-2"}}, "{}",
                          "application/json");
  ASSERT_TRUE(ipc);
  EXPECT_EQ(ipc->status, 200);
}

TEST(ByteRanges, AnEmptyFileHasNoRangeToServe) {
  EXPECT_EQ(choose_byte_range("bytes=0-", 0).kind, ByteRangeChoice::Kind::Unsatisfiable);
  EXPECT_EQ(choose_byte_range("bytes=-5", 0).kind, ByteRangeChoice::Kind::Unsatisfiable);
  EXPECT_EQ(choose_byte_range("", 0).kind, ByteRangeChoice::Kind::Whole);
  EXPECT_EQ(choose_byte_range("bytes=5-2", 10).kind, ByteRangeChoice::Kind::Whole);
}

}  // namespace
}  // namespace corvalen::bridge
