#include "bridge/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/request_head.hpp"
#include "utils/heap.hpp"

namespace corvalen::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Threads for connections: a job waits only when `max` threads are busy. A thread left idle for a
// minute ends, down to a few kept.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < max_) {
        std::thread t([this] { work(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      }
      ended.swap(ended_);
    }
    ready_.notify_one();
    for (auto& t : ended) t.join();
  }

  // Runs the jobs still queued, then joins every thread.
  void shutdown() override {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
      ended.swap(ended_);
    }
    ready_.notify_all();
    for (auto& entry : threads) entry.second.join();
    for (auto& t : ended) t.join();
  }

 private:
  static constexpr std::size_t kKept = 4;
  static constexpr auto kIdleEnd = std::chrono::seconds(60);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) return;
        ++idle_;
        bool woken = ready_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken && threads_.size() > kKept) {
          // Hand this thread's handle to the next enqueue, which joins it.
          auto self = threads_.find(std::this_thread::get_id());
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
          return;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// A whole reply refusing a request with `status` and the message as a JSON string; it ends the
// connection.
std::string refusal_reply(int status, std::string_view message) {
  std::string body = nlohmann::json(message).dump();
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason_phrase(status), body.size(), body);
}

// A request held in memory, read as a connection's bytes are, and what is written to it kept.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view request) : request_(request) {}
  std::string written;

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, request_.size() - pos_);
    if (n == 0) return -1;
    std::memcpy(ptr, request_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    written.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view request_;
  std::size_t pos_ = 0;
};

// The length a response head announces, when it announces one and is not chunked.
std::optional<std::size_t> announced_length(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("\r\ntransfer-encoding:") != std::string::npos) return std::nullopt;
  auto at = lower.find(kName);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kName.size();
  while (i < lower.size() && lower[i] == ' ') ++i;
  std::size_t value = 0;
  std::size_t digits = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && digits < 18; ++i, ++digits)
    value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
  if (digits == 0) return std::nullopt;
  return value;
}

// One connection as httplib reads and writes it: the bytes already taken in (a head and whatever
// came after it) first, then the socket, never past the current request's deadline. Owns the socket.
//
// httplib writes a response's head and its body with separate calls. Sent as they come, the body
// would wait behind the head for the client's delayed acknowledgement (some 40 ms on a kept-alive
// connection), so a response of known length that fits `kWholeReply` is held until it is complete
// and sent in one piece; a chunked or larger one passes through as written, the stream's events
// as soon as they are written. The socket also has TCP_NODELAY, so that what passes through goes
// out at once.
class Connection : public httplib::Stream {
 public:
  Connection(socket_t sock, const ConnectionLimits& limits, const std::atomic<socket_t>& listener)
      : sock_(sock), limits_(limits), listener_(listener) {
    int on = 1;
    ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() override {
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next request and takes in its head; returns the head's bytes, or none when the
  // client closed or stayed silent, or did not deliver a whole head in time (answered 408) or
  // within the size limit (answered 431). Bytes after the previous request count as this one's.
  std::optional<std::string_view> next_head() {
    (void)flush();
    passing_ = false;
    whole_.reset();
    buffer_.erase(0, pos_);
    pos_ = 0;
    counted_ = 0;
    failed_ = false;
    if (buffer_.empty() && take_in(Clock::now() + limits_.idle) != Taken::Bytes) return std::nullopt;
    const auto deadline = Clock::now() + limits_.head;
    for (;;) {
      if (auto length = request_head_length(buffer_)) {
        head_end_ = Clock::now();
        deadline_ = head_end_ + limits_.body;
        return std::string_view(buffer_).substr(0, *length);
      }
      if (buffer_.size() > limits_.max_head_bytes) {
        refuse(431, "request head too large");
        return std::nullopt;
      }
      switch (take_in(deadline)) {
        case Taken::Bytes: break;
        case Taken::Late: refuse(408, "request head not received in time"); return std::nullopt;
        case Taken::Closed: return std::nullopt;
      }
    }
  }

  // Gives the current request's body `time` from the end of its head instead of the usual limit.
  void allow_body_time(std::chrono::milliseconds time) { deadline_ = head_end_ + time; }

  // Answers with `status` and the message as a JSON string, and ends the connection.
  void refuse(int status, std::string_view message) {
    held_ = refusal_reply(status, message);
    if (!flush()) return;
    // A client still sending its body reads the answer only after that; closing with its bytes
    // unread would reset the connection and lose the answer. So they are read and dropped for a
    // short while.
    ::shutdown(sock_, SHUT_WR);
    const auto until = Clock::now() + kLinger;
    char sink[16384];
    while (wait(POLLIN, until) > 0) {
      ssize_t n = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  // Bytes read and written for the current request.
  std::size_t bytes_this_request() const { return counted_; }
  // Whether a read of the current request failed: it came too late, or the client went away.
  bool failed() const { return failed_; }

  bool is_readable() const override { return pos_ < buffer_.size() || wait(POLLIN, deadline_) > 0; }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.write) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffer_.size()) {
      std::size_t n = std::min(size, buffer_.size() - pos_);
      std::memcpy(ptr, buffer_.data() + pos_, n);
      pos_ += n;
      counted_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (wait(POLLIN, deadline_) <= 0) break;
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      counted_ += static_cast<std::size_t>(n);
      return n;
    }
    failed_ = true;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (passing_) return send_some(ptr, size);
    held_.append(ptr, size);
    if (!whole_) {
      auto end = held_.find("\r\n\r\n");
      if (end == std::string::npos && held_.size() <= kWholeReply) return static_cast<ssize_t>(size);
      auto length = end == std::string::npos ? std::nullopt : announced_length(std::string_view(held_).substr(0, end + 2));
      if (!length || *length > kWholeReply - (end + 4)) {
        passing_ = true;
        return flush() ? static_cast<ssize_t>(size) : -1;
      }
      whole_ = end + 4 + *length;
    }
    if (held_.size() >= *whole_ && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what is held; false when the client does not take it in time or went away.
  bool flush() {
    std::size_t sent = 0;
    while (sent < held_.size()) {
      ssize_t n = send_some(held_.data() + sent, held_.size() - sent);
      if (n < 0) break;
      sent += static_cast<std::size_t>(n);
    }
    bool all = sent == held_.size();
    if (held_.capacity() > kKeptCapacity) std::string().swap(held_);
    else held_.clear();
    return all;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  enum class Taken { Bytes, Late, Closed };
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr std::size_t kWholeReply = 256 * 1024;
  static constexpr std::size_t kKeptCapacity = 16 * 1024;

  ssize_t send_some(const char* ptr, size_t size) {
    if (wait(POLLOUT, Clock::now() + limits_.write) <= 0) return -1;
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    counted_ += static_cast<std::size_t>(n);
    return n;
  }

  Taken take_in(Clock::time_point deadline) {
    char block[16384];
    for (;;) {
      int ready = wait(POLLIN, deadline);
      if (ready == 0) return Taken::Late;
      if (ready < 0) return Taken::Closed;
      ssize_t n = ::recv(sock_, block, sizeof block, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return Taken::Closed;
      buffer_.append(block, static_cast<std::size_t>(n));
      return Taken::Bytes;
    }
  }

  // Polls in short slices, so that a stopping server is noticed: > 0 ready (or an error to be
  // reported by the next call), 0 the deadline passed, < 0 the server stops or polling failed.
  int wait(short events, Clock::time_point deadline) const {
    for (;;) {
      if (listener_.load() == INVALID_SOCKET) return -1;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return r;
    }
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  std::string buffer_;
  std::size_t pos_ = 0;
  Clock::time_point deadline_{};
  Clock::time_point head_end_{};
  std::size_t counted_ = 0;
  bool failed_ = false;
  std::string held_;                  // the current response's bytes not yet sent
  std::optional<std::size_t> whole_;  // its whole length, once its head announced one that fits
  bool passing_ = false;              // it goes out as written
};

}  // namespace

BridgeServer::BridgeServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [max = limits_.max_threads] { return new GrowingPool(max); };
  // Each request's own limit is checked from its head; httplib's only guards the largest.
  set_payload_max_length(std::max(limits_.max_body_bytes, limits_.large_body_bytes));
}

bool BridgeServer::takes_large_body(std::string_view head) const {
  return !limits_.large_body_path.empty() && requests_path(head, "POST", limits_.large_body_path);
}

int BridgeServer::bind_loopback(int port) {
  if (port == 0) {
    port = bind_to_any_port("127.0.0.1");
    if (port <= 0) return -1;
  } else if (!bind_to_port("127.0.0.1", port)) {
    return -1;
  }
  ::listen(svr_sock_, SOMAXCONN);  // httplib listens with a queue of 5
  return port;
}

bool BridgeServer::process_and_close_socket(socket_t sock) {
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  serve_connection(sock);
  // Once the burst is over, what its threads freed goes back to the system; while connections are
  // still being served the pages are likely to be reused, and trimming would only cost time.
  if (open_connections_.fetch_sub(1, std::memory_order_acq_rel) == 1) heap::release_free_memory();
  return true;
}

void BridgeServer::serve_connection(socket_t sock) {
  Connection connection(sock, limits_, svr_sock_);
  for (std::size_t served = 0; served < limits_.requests_per_connection; ++served) {
    auto head = connection.next_head();
    if (!head) break;
    const bool large = takes_large_body(*head);
    if (auto refusal = check_request_head(*head, large ? limits_.large_body_bytes : limits_.max_body_bytes)) {
      connection.refuse(refusal->status, refusal->message);
      break;
    }
    if (large) connection.allow_body_time(limits_.large_body);
    bool closed = false;
    bool answered = process_request(connection, served + 1 == limits_.requests_per_connection, closed, nullptr);
    if (!connection.flush()) answered = false;
    // The request and its reply are gone by now; a large one leaves free pages worth returning.
    if (connection.bytes_this_request() >= heap::kLargeRequestBytes) heap::release_free_memory();
    if (!answered || closed || connection.failed()) break;
  }
}

std::string BridgeServer::serve_bytes(std::string_view request) {
  auto length = request_head_length(request);
  if (!length) return {};
  auto head = request.substr(0, *length);
  const bool large = takes_large_body(head);
  if (auto refusal = check_request_head(head, large ? limits_.large_body_bytes : limits_.max_body_bytes))
    return refusal_reply(refusal->status, refusal->message);
  MemoryStream stream(request);
  bool closed = false;
  (void)process_request(stream, true, closed, nullptr);
  return std::move(stream.written);
}

}  // namespace corvalen::bridge
