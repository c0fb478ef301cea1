// The server under the bridge with limits of a test's own: how far a request head is taken in, and
// the places of bodies on their way, the streamed uploads' apart from the others'.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/http_server.hpp"
#include "support/raw_client.hpp"

namespace corvalen::bridge {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// A server listening on a loopback port of its own until the end of the test.
class ServedBridge {
 public:
  explicit ServedBridge(const ConnectionLimits& limits) : server(limits) {}
  ~ServedBridge() {
    if (!thread_.joinable()) return;
    while (!server.is_running() && !ended_) std::this_thread::yield();
    server.stop();
    thread_.join();
  }
  ServedBridge(const ServedBridge&) = delete;
  ServedBridge& operator=(const ServedBridge&) = delete;

  // Routes and the head check are set before.
  void start() {
    port = server.bind_loopback(0);
    ASSERT_GT(port, 0);
    thread_ = std::thread([this] {
      server.listen_after_bind();
      ended_ = true;
    });
  }

  BridgeServer server;
  int port = 0;

 private:
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

// A head of exactly `size` bytes asking for "/": Range lines, then one line that fills it up.
std::string head_of(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string range = "Range: x\r\n";
  while (head.size() + range.size() + 8 <= size) head += range;
  return head + "X: " + std::string(size - head.size() - 7, 'a') + "\r\n\r\n";
}

// A head is taken in up to its limit and no further: one that has not ended there is answered 431
// and its connection closed before any of it is read as headers (the head check never sees it),
// however it arrives. One that ends at the limit is read, its thousands of Range lines renamed for
// httplib and named again for the route.
TEST(BridgeServerHeads, AHeadPastTheLimitIsRefusedBeforeAnyOfItIsRead) {
  ConnectionLimits limits;
  ASSERT_EQ(limits.max_head_bytes, 64u * 1024);
  ServedBridge bridge(limits);
  std::atomic<int> checked{0};
  bridge.server.set_head_check([&](const httplib::Request&) -> std::optional<HeadRefusal> {
    ++checked;
    return std::nullopt;
  });
  bridge.server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format("{} ranges", req.get_header_value_count("Range")), "text/plain");
  });
  bridge.start();

  struct Case {
    std::string name;
    std::size_t size;
    std::size_t pieces;
    bool read;
  };
  const std::size_t limit = limits.max_head_bytes;
  const Case cases[] = {
      {"at the limit, at once", limit, 1, true},
      {"at the limit, in pieces", limit, 16, true},
      {"a byte past the limit, at once", limit + 1, 1, false},
      {"80 KB at once", 80'000, 1, false},
      {"1 MB at once", 1'000'000, 1, false},
      {"80 KB in pieces", 80'000, 16, false},
  };
  for (const auto& c : cases) {
    const std::string head = head_of(c.size);
    ASSERT_EQ(head.size(), c.size);
    const int checked_before = checked;
    RawClient raw(bridge.port);
    ASSERT_TRUE(raw.connected());
    const std::size_t piece = head.size() / c.pieces + 1;
    // Past the limit the server stops reading: what it is still sent may find the connection ended.
    for (std::size_t at = 0; at < head.size() && raw.send(std::string_view(head).substr(at, piece)); at += piece) {
    }
    ::shutdown(raw.fd(), SHUT_WR);  // a whole request is answered all the same; a refused one ends at once
    const std::string reply = raw.read_until_closed(60s);
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
    if (c.read) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.name << ": " << reply.substr(0, 200);
      const auto ranges = std::count(head.begin(), head.end(), 'R');
      EXPECT_TRUE(reply.ends_with(fmt::format("\r\n\r\n{} ranges", ranges))) << c.name << ": " << reply.substr(0, 200);
      EXPECT_EQ(checked, checked_before + 1) << c.name;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << c.name << ": " << reply.substr(0, 200);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n\"request head too large\"")) << c.name << ": " << reply.substr(0, 200);
      EXPECT_EQ(checked, checked_before) << c.name;
    }
  }
  // In memory as on a connection.
  const int checked_before = checked;
  EXPECT_TRUE(bridge.server.serve_bytes(head_of(80'000)).starts_with("HTTP/1.1 431 "));
  EXPECT_EQ(bridge.server.serve_bytes(head_of(80'000).substr(0, 70'000)).substr(0, 13), "HTTP/1.1 431 ");
  EXPECT_EQ(bridge.server.serve_bytes(head_of(80'000).substr(0, 60'000)), "");  // may still end within it
  EXPECT_EQ(checked, checked_before);
}

// Upload handlers that hold their requests until released, counting how many run at once.
class HeldUploads {
 public:
  httplib::Server::HandlerWithContentReader handler() {
    return [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      {
        std::unique_lock lock(mutex_);
        most_ = std::max(most_, ++running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      std::string body;
      reader([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
      {
        std::lock_guard lock(mutex_);
        --running_;
      }
      res.set_content(body, "text/plain");
    };
  }
  bool wait_until_running(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return running_ == count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  bool released_ = false;
};

// Releases the held uploads when the test ends, before the server stops and joins their threads.
struct ReleaseAtEnd {
  HeldUploads& uploads;
  ~ReleaseAtEnd() { uploads.release(); }
};

ConnectionLimits upload_limits(std::size_t upload_places, std::chrono::milliseconds upload_wait) {
  ConnectionLimits limits;
  limits.large_body_path = "/upload";
  limits.large_body_bytes = 1024;
  limits.large_body_readers = upload_places;
  limits.large_body_wait = upload_wait;
  limits.body_readers = 2;
  // Nothing else runs out while the test holds the uploads.
  limits.idle = 10min;
  limits.body_floor = 10min;
  return limits;
}

std::string upload_request(int i) {
  return fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8\r\n\r\nupload-{}", i);
}

// While uploads hold every place of theirs and more wait, requests whose bodies come after their
// heads take places of their own and are answered, as is a request without a body; as the uploads
// end, those waiting go on, never more at once than their places.
TEST(BridgeServerPlaces, UploadsWaitForPlacesOfTheirOwnWhileOtherRequestsAreAnswered) {
  HeldUploads held;
  ServedBridge bridge(upload_limits(3, 10min));
  ReleaseAtEnd release_at_end{held};
  bridge.server.Post("/upload", held.handler());
  bridge.server.Post("/command", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  bridge.server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/plain"); });
  bridge.start();

  std::vector<std::unique_ptr<RawClient>> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.push_back(std::make_unique<RawClient>(bridge.port));
    ASSERT_TRUE(uploads.back()->send(upload_request(i)));
  }
  ASSERT_TRUE(held.wait_until_running(3));

  // Both places of the other bodies at once: each request gets its go-ahead, so its body was not
  // sent with its head.
  std::vector<std::unique_ptr<RawClient>> commands;
  for (int i = 0; i < 2; ++i) {
    commands.push_back(std::make_unique<RawClient>(bridge.port));
    ASSERT_TRUE(commands.back()->send(
        "POST /command HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(commands.back()->read_until("\r\n\r\n", 60s), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (auto& c : commands) {
    ASSERT_TRUE(c->send("{}"));
    const std::string reply = c->read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\n{}")) << reply;
  }
  RawClient page(bridge.port);
  ASSERT_TRUE(page.send("GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string page_reply = page.read_until_closed(60s);
  EXPECT_TRUE(page_reply.starts_with("HTTP/1.1 200 ") && page_reply.ends_with("\r\n\r\npage")) << page_reply;

  held.release();
  for (int i = 0; i < 8; ++i) {
    const std::string reply = uploads[i]->read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with(fmt::format("\r\n\r\nupload-{}", i))) << i << ": " << reply;
  }
  EXPECT_EQ(held.most(), 3);
}

// An upload that finds no place within its wait is answered, its body never read.
TEST(BridgeServerPlaces, AnUploadThatWaitsTooLongForAPlaceIsAnswered503) {
  HeldUploads held;
  ServedBridge bridge(upload_limits(1, 100ms));
  ReleaseAtEnd release_at_end{held};
  bridge.server.Post("/upload", held.handler());
  bridge.start();

  RawClient first(bridge.port);
  ASSERT_TRUE(first.send(upload_request(0)));
  ASSERT_TRUE(held.wait_until_running(1));
  RawClient second(bridge.port);
  ASSERT_TRUE(second.send(upload_request(1)));
  const std::string refused = second.read_until_closed(60s);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n\"too many uploads under way\"")) << refused;

  held.release();
  EXPECT_TRUE(first.read_until_closed(60s).ends_with("\r\n\r\nupload-0"));
  EXPECT_EQ(held.most(), 1);
}

}  // namespace
}  // namespace corvalen::bridge
