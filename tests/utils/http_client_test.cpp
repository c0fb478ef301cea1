#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "utils/http_client.hpp"

namespace corvalen::http {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Device-Id"));
      res.set_content("hi", "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    // Answers only when the test ends, so that a client is sure to be still waiting for it.
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(slow_mutex);
      slow_entered = true;
      slow_changed.notify_all();
      slow_changed.wait(lock, [this] { return slow_released; });
      res.set_content("late", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    {
      std::lock_guard lock(slow_mutex);
      slow_released = true;
    }
    slow_changed.notify_all();
    server.stop();
    thread.join();
  }
  std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex slow_mutex;
  std::condition_variable slow_changed;
  bool slow_entered = false;
  bool slow_released = false;
};

TEST_F(HttpClientTest, SendsHeadersAndBodiesAndReadsReplies) {
  Client c;
  auto r = c.send({"GET", url("/hello"), {{"X-Device-Id", "dev-1"}}, ""});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(r->header("x-seen"), "dev-1");
  auto p = c.send({"POST", url("/echo"), {{"Content-Type", "application/json"}}, R"({"a":1})"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 201);
  EXPECT_TRUE(p->ok());
  EXPECT_EQ(p->body, R"({"a":1})");
}

TEST_F(HttpClientTest, TimeOutsAndRefusedConnectionsAreTransportErrors) {
  Client c;
  Request slow{"GET", url("/slow"), {}, ""};
  slow.timeout = std::chrono::milliseconds(200);
  auto r = c.send(slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  auto refused = c.send({"GET", "http://127.0.0.1:1/x", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  auto bad_scheme = c.send({"GET", "file:///etc/passwd", {}, ""});
  EXPECT_FALSE(bad_scheme);
}

// A detached worker (the escrow upload after a login) may still be sending through the shared
// client when the process exits; the exit must not free the client under it.
TEST_F(HttpClientTest, TheSharedClientOutlivesAnExitWhileAWorkerIsSending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Request slow;
        slow.url = url("/slow");
        std::thread([slow] { (void)shared_http_client().send(slow); }).detach();
        {
          // The request has reached the server, which holds it: the worker waits in the client.
          std::unique_lock lock(slow_mutex);
          slow_changed.wait(lock, [this] { return slow_entered; });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatusText, NamesTheReasonPhrase) {
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace corvalen::http
