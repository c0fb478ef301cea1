// A chat-completions proxy at a loopback address of its own that keeps every request body it was
// sent (and the last Authorization header) and answers each with one fixed reply; while held, it
// answers none until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/eventually.hpp"

namespace corvalen::test {

class CapturingProxy {
 public:
  explicit CapturingProxy(std::string reply, std::string content_type = "application/json") {
    server_.Post(R"(/api/ai/chat/completions)", [this, reply = std::move(reply), content_type = std::move(content_type)](
                                                    const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      bodies_.push_back(req.body);
      authorization_ = req.get_header_value("Authorization");
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      res.set_content(reply, content_type);
    });
    // One request per connection, so that stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    eventually([this] { return server_.is_running(); });
  }
  ~CapturingProxy() {
    release();
    server_.stop();
    thread_.join();
  }
  CapturingProxy(const CapturingProxy&) = delete;
  CapturingProxy& operator=(const CapturingProxy&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::string authorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  // From now on requests wait for release() before they are answered.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits up to `limit` until `n` requests have arrived; whether they have.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return bodies_.size() >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> bodies_;
  std::string authorization_;
};

}  // namespace corvalen::test
