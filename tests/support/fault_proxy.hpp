// An HTTP proxy at a loopback address of its own that passes every request on to one upstream
// (the cloud stand-in) and answers with the upstream's status, content type and body, and that
// can be told to hold requests back, to delay them or to cut them off: a rule catches the next
// `count` requests of one method whose path starts with a prefix. A held request waits, unanswered
// and not yet forwarded, until `release_held` (or the end of the proxy); a delayed one is
// forwarded after its delay; a cut one is never forwarded, and its connection is closed after the
// reply's headers, so that the client sees a transfer that broke off. Rules are tried oldest
// first; a request takes the first rule with catches left.
// An upstream that does not answer gives 502. It can also count the requests of one kind that are
// on their way at once (held, delayed or forwarded and not yet answered). Thread-safe; the
// destructor releases what is held and joins the server.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/eventually.hpp"

namespace corvalen::test {

class FaultProxy {
 public:
  explicit FaultProxy(std::string upstream) : upstream_(std::move(upstream)) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Put(".*", forward);
    server_.Patch(".*", forward);
    server_.Delete(".*", forward);
    // One request per connection, so that stopping never waits for an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    eventually([this] { return server_.is_running(); });
  }
  ~FaultProxy() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      ++release_generation_;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next `count` `method` requests on a path starting with `path_prefix` are held back.
  void hold(std::string method, std::string path_prefix, int count = 1) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(method), std::move(path_prefix), count, std::nullopt});
  }
  // The next `count` such requests are forwarded only after `delay`.
  void delay(std::string method, std::string path_prefix, std::chrono::milliseconds delay, int count = 1) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(method), std::move(path_prefix), count, delay});
  }
  // The next `count` such requests are cut off in transit.
  void cut(std::string method, std::string path_prefix, int count = 1) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(method), std::move(path_prefix), count, std::nullopt, true});
  }
  // Forgets the rules that have catches left (what is held stays held).
  void clear_rules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  // How many requests are held right now.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Lets every request held so far go on to the upstream.
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      ++release_generation_;
    }
    changed_.notify_all();
  }
  // From now on, counts the `method` requests on a path starting with `path_prefix` whose body
  // `counted` takes while they are on their way; most_in_flight() is the most there were at once.
  void watch_in_flight(std::string method, std::string path_prefix, std::function<bool(const std::string&)> counted) {
    std::lock_guard lock(mutex_);
    watch_ = Watch{std::move(method), std::move(path_prefix), std::move(counted)};
    most_in_flight_ = in_flight_;
  }
  std::size_t most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  // How many `method` requests on a path starting with `path_prefix` got an answer from the upstream.
  std::size_t forwarded(const std::string& method, const std::string& path_prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [m, path] : answered_)
      if (m == method && path.starts_with(path_prefix)) ++n;
    return n;
  }

 private:
  struct Rule {
    std::string method;
    std::string path_prefix;
    int remaining = 0;
    std::optional<std::chrono::milliseconds> delay;  // none: hold until released
    bool cut = false;
  };

  struct Watch {
    std::string method;
    std::string path_prefix;
    std::function<bool(const std::string&)> counted;
  };

  // The rule this request takes, used up by one; none when no rule catches it.
  std::optional<Rule> take_rule(const httplib::Request& req) {
    for (auto& rule : rules_) {
      if (rule.remaining <= 0 || rule.method != req.method || !req.path.starts_with(rule.path_prefix)) continue;
      --rule.remaining;
      return rule;
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // A watched request is on its way from here until it returns.
    struct InFlight {
      FaultProxy& proxy;
      bool counted = false;
      ~InFlight() {
        if (!counted) return;
        std::lock_guard lock(proxy.mutex_);
        --proxy.in_flight_;
      }
    } in_flight{*this};
    {
      std::unique_lock lock(mutex_);
      if (watch_ && watch_->method == req.method && req.path.starts_with(watch_->path_prefix) &&
          watch_->counted(req.body)) {
        in_flight.counted = true;
        most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
      }
      if (auto rule = take_rule(req)) {
        if (rule->cut) {
          // A body of one byte is announced and never written: the server closes the connection.
          res.status = 200;
          res.set_content_provider(1, "application/json",
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
          return;
        }
        if (rule->delay) {
          changed_.wait_for(lock, *rule->delay, [&] { return closing_; });
        } else {
          ++held_;
          const std::size_t generation = release_generation_;
          changed_.wait(lock, [&] { return release_generation_ != generation; });
          --held_;
        }
      }
    }
    httplib::Request out;
    out.method = req.method;
    out.path = req.target.empty() ? req.path : req.target;
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (is_hop_header(name)) continue;
      out.headers.emplace(name, value);
    }
    httplib::Client client(upstream_);
    client.set_read_timeout(std::chrono::seconds(60));
    httplib::Response reply;
    httplib::Error error = httplib::Error::Success;
    if (!client.send(out, reply, error)) {
      res.status = 502;
      res.set_content("upstream unreachable: " + httplib::to_string(error), "text/plain");
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.get_header_value("Content-Type"));
    std::lock_guard lock(mutex_);
    answered_.emplace_back(req.method, req.path);
  }

  // Headers that belong to one connection, and those the server adds about the peer.
  static bool is_hop_header(const std::string& name) {
    for (const char* hop : {"Host", "Content-Length", "Connection", "Transfer-Encoding", "Keep-Alive", "REMOTE_ADDR",
                            "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
      std::string_view h(hop);
      if (name.size() == h.size() && std::equal(name.begin(), name.end(), h.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }

  std::string upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Rule> rules_;
  std::size_t held_ = 0;
  std::size_t release_generation_ = 0;
  bool closing_ = false;
  std::vector<std::pair<std::string, std::string>> answered_;
  std::optional<Watch> watch_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

}  // namespace corvalen::test
