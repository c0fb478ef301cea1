// A picked file streamed through the bridge is written under a temporary name of its process and
// takes its final name only once its body is complete: a process killed while the body arrives
// leaves only that temporary, which the next start removes at once, while a running instance's
// temporary and a complete upload not yet attached stay.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/raw_client.hpp"
#include "support/served_device.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Entry {
  std::string name;
  std::uintmax_t size;
};

std::vector<Entry> entries_in(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    out.push_back({it->path().filename().string(), it->file_size(e)});
  }
  return out;
}

TEST(StreamedUpload, AKilledUploadLeavesNothingAfterTheNextStartAndACompleteOneStays) {
  test::CloudStandIn cloud;
  const auto tenant = cloud.create_tenant("王老板");
  test::ServedDevice device(cloud);
  device.login(tenant.admin);
  const fs::path uploads = device.data_dir() / "uploads";
  const int killed_pid = device.process().pid();

  // 40 % of a 12 MB body, then nothing more: the process is killed while it waits for the rest.
  constexpr std::size_t kSize = 12'000'000;
  constexpr std::size_t kSent = kSize * 2 / 5;
  test::RawClient client(device.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(fmt::format("POST /upload-file?extension=pdf HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                      "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                                      device.port(), test::ServedDevice::bridge_token(), kSize)));
  ASSERT_TRUE(client.send(std::string(kSent, 'x')));
  const std::string part_prefix = ".";
  const std::string part_suffix = fmt::format(".pdf.{}-", killed_pid);
  auto partial_written = [&] {
    auto found = entries_in(uploads);
    return found.size() == 1 && found[0].size == kSent;
  };
  ASSERT_TRUE(test::eventually(partial_written, 60s)) << "the part sent reaches the disk";
  {
    const auto part = entries_in(uploads).at(0).name;
    EXPECT_TRUE(part.starts_with(part_prefix) && part.find(part_suffix) != std::string::npos && part.ends_with(".tmp"))
        << part << ": an unfinished body has no final-looking name";
  }

  // A temporary of a process still running (this test's own), as another instance's would be.
  const std::string live = fmt::format(".0f1e2d3c-live.pdf.{}-1.tmp", ::getpid());
  test::write_file(uploads / live, "still being written");

  device.kill_and_restart();
  device.login(tenant.admin);
  {
    auto left = entries_in(uploads);
    ASSERT_EQ(left.size(), 1u) << "the killed process's part is gone at once";
    EXPECT_EQ(left[0].name, live) << "a running process's temporary is kept";
  }
  fs::remove(uploads / live);

  // A complete upload is answered with its final name, holds every byte, and stays across a start.
  httplib::Client http("127.0.0.1", device.port());
  http.set_read_timeout(60, 0);
  http.set_write_timeout(60, 0);
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  auto r = http.Post("/upload-file?extension=PDF", {{"Authorization", "Bearer " + test::ServedDevice::bridge_token()}},
                     body, "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const fs::path stored = nlohmann::json::parse(r->body).get<std::string>();
  EXPECT_EQ(stored.parent_path(), fs::canonical(uploads));
  EXPECT_EQ(stored.extension(), ".pdf");
  EXPECT_FALSE(stored.filename().string().starts_with("."));
  EXPECT_EQ(test::read_file(stored), body);
  ASSERT_EQ(entries_in(uploads).size(), 1u) << "nothing but the finished file";

  device.kill_and_restart();
  device.login(tenant.admin);
  auto kept = entries_in(uploads);
  ASSERT_EQ(kept.size(), 1u) << "a complete upload not yet attached waits for its day";
  EXPECT_EQ(kept[0].name, stored.filename().string());
  EXPECT_EQ(kept[0].size, kSize);
}

}  // namespace
}  // namespace corvalen
