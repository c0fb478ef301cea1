#include "bridge/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/request_head.hpp"
#include "utils/heap.hpp"

namespace corvalen::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Threads for the requests that have arrived: a job waits only when `max` threads are busy. A
// thread left idle for a minute ends, down to a few kept.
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
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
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

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The request of a head that passed check_request_head, as httplib would read it up to its body:
// the path decoded and the query's parameters taken apart the same way, so that what the head check
// decides on is what the handlers see.
httplib::Request request_of(std::string_view head) {
  httplib::Request req;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  auto sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  req.target = std::string(rest.substr(0, sp2));
  if (sp2 != std::string_view::npos) req.version = std::string(rest.substr(sp2 + 1));
  auto query = req.target.find('?');
  req.path = httplib::detail::decode_url(req.target.substr(0, query), false);
  if (query != std::string::npos) httplib::detail::parse_query_text(req.target.substr(query + 1), req.params);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view header = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace(std::string(header.substr(0, colon)), std::string(trim_blanks(header.substr(colon + 1))));
  }
  return req;
}

// Gives the Range headers renamed by hold_range_headers their name back, as the routes read them.
void restore_range_headers(httplib::Request& req) {
  auto [from, to] = req.headers.equal_range(std::string(kHeldRangeHeader));
  if (from == to) return;
  std::vector<std::string> values;
  for (auto at = from; at != to; ++at) values.push_back(std::move(at->second));
  req.headers.erase(from, to);
  req.headers.erase("Range");
  for (auto& value : values) req.headers.emplace("Range", std::move(value));
}

// The body length a checked head states (a plain decimal within the limit), 0 when it states none.
std::size_t stated_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  return static_cast<std::size_t>(std::stoull(req.get_header_value("Content-Length")));
}

}  // namespace

std::chrono::milliseconds ConnectionLimits::body_time(std::size_t length) const {
  const std::size_t rate = std::max<std::size_t>(min_body_rate, 1);
  return body_floor + std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
}

// One connection: the bytes taken in so far (a head and whatever came after it), read by the
// watching thread while the connection waits for a request, then, as httplib reads and writes it on
// a pool thread, those bytes first and then the socket, never past the current request's deadline.
// Owns the socket.
//
// httplib writes a response's head and its body with separate calls. Sent as they come, the body
// would wait behind the head for the client's delayed acknowledgement (some 40 ms on a kept-alive
// connection), so a response of known length that fits `kWholeReply` is held until it is complete
// and sent in one piece; a chunked or larger one passes through as written, the stream's events
// as soon as they are written. The socket also has TCP_NODELAY, so that what passes through goes
// out at once.
class BridgeServer::Connection : public httplib::Stream {
 public:
  // Where the connection is while the watching thread holds it: waiting for a request, taking in
  // its head or its body, a body waiting for its place (Queued, or Waiting for a streamed one), or
  // refused and read to its end.
  enum class Phase { Idle, Head, Body, Queued, Waiting, Draining };
  // The place among the bodies on their way that it holds.
  enum class Place { None, Body, Streamed };

  Connection(socket_t sock, BridgeServer& server)
      : sock_(sock), server_(server), limits_(server.limits_), listener_(server.svr_sock_) {
    int on = 1;
    ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    server_.open_connections_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() override {
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
    // Once the burst is over, what its requests freed goes back to the system; while connections
    // are still open the pages are likely to be reused, and trimming would only cost time.
    if (server_.open_connections_.fetch_sub(1, std::memory_order_acq_rel) == 1) heap::release_free_memory();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The watching thread's state of it.
  Phase phase = Phase::Idle;
  Clock::time_point due{};      // when the current phase runs out
  std::size_t head_searched = 0;  // how much of the head taken in holds no end (request_head)
  Place place = Place::None;
  Clock::time_point last_byte{};  // when its body last took in a byte (or got its place)
  bool expects_continue = false;  // its client waits for a go-ahead before it sends the body

  const std::string& taken() const { return buffer_; }
  bool peer_closed() const { return peer_closed_; }
  std::size_t served() const { return served_; }
  std::size_t request_end() const { return request_end_; }

  // Takes in what has arrived, up to `cap` bytes, without waiting (or, not `keep`ing it, drops it: a
  // refused request's rest, which the kernel discards without copying it, MSG_TRUNC); notes when the
  // client has closed its side or the connection failed.
  void take_available(std::vector<char>& block, std::size_t cap, bool keep = true) {
    std::size_t got = 0;
    while (got < cap) {
      ssize_t n = keep ? ::recv(sock_, block.data(), std::min(block.size(), cap - got), MSG_DONTWAIT)
                       : ::recv(sock_, nullptr, cap - got, MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0) {
        if (keep) buffer_.append(block.data(), static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      peer_closed_ = true;
      return;
    }
  }

  // The request whose head of `head_length` bytes is at the start of what was taken in states a
  // body of `body_length`: its deadline counts from now.
  void begin_request(std::size_t head_length, std::size_t body_length) {
    head_end_ = Clock::now();
    deadline_ = head_end_ + limits_.body_time(body_length);
    body_length_ = body_length;
    request_end_ = head_length + body_length;
    if (buffer_.capacity() < request_end_ && request_end_ <= limits_.max_body_bytes + head_length)
      buffer_.reserve(request_end_);
  }
  Clock::time_point body_due() const { return deadline_; }
  // A streamed body that waited for its place has its time from when it got it.
  void restart_body_clock() { deadline_ = Clock::now() + limits_.body_time(body_length_); }

  // Renames the Range headers of the head taken in for httplib (request_head.hpp); the head's new
  // length.
  std::size_t hold_range_headers(std::size_t head_length) {
    return bridge::hold_range_headers(buffer_, head_length);
  }

  // The client waits for a go-ahead before it sends its body: given here, so httplib's own is dropped.
  void send_continue() {
    (void)send_now(kContinue);
    continue_sent_ = true;
  }

  // Answers with `status` and the message as a JSON string, and closes the sending side; the
  // watching thread reads and drops what the client still sends for a short while, since closing
  // with its bytes unread would reset the connection and lose the answer.
  void refuse_now(int status, std::string_view message) {
    (void)send_now(refusal_reply(status, message));
    ::shutdown(sock_, SHUT_WR);
  }

  // After a request was answered: whether httplib read exactly the request's bytes (a body it left
  // unread would be taken for the next request), then everything reset for the next one.
  bool read_whole_request() const { return consumed_ == request_end_; }
  void finish_request() {
    buffer_.erase(0, pos_);
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity) std::string(buffer_).swap(buffer_);
    pos_ = 0;
    consumed_ = 0;
    counted_ = 0;
    request_end_ = 0;
    failed_ = false;
    passing_ = false;
    continue_sent_ = false;
    whole_.reset();
    ++served_;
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
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (peer_closed_ || wait(POLLIN, deadline_) <= 0) break;
      ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      counted_ += static_cast<std::size_t>(n);
      consumed_ += static_cast<std::size_t>(n);
      return n;
    }
    failed_ = true;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (continue_sent_ && std::string_view(ptr, size) == kContinue) {
      continue_sent_ = false;
      return static_cast<ssize_t>(size);
    }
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
  static constexpr std::size_t kWholeReply = 256 * 1024;
  static constexpr std::size_t kKeptCapacity = 16 * 1024;

  // Sends without waiting what the socket takes now (a refusal or a go-ahead: a few hundred bytes,
  // which a fresh connection's send buffer always holds).
  bool send_now(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(sock_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  ssize_t send_some(const char* ptr, size_t size) {
    if (wait(POLLOUT, Clock::now() + limits_.write) <= 0) return -1;
    ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    counted_ += static_cast<std::size_t>(n);
    return n;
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
  BridgeServer& server_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  std::string buffer_;
  std::size_t pos_ = 0;         // how much of buffer_ httplib has read
  std::size_t consumed_ = 0;    // bytes httplib read for the current request
  std::size_t request_end_ = 0; // the current request's head and body length
  std::size_t body_length_ = 0; // the length its head states
  std::size_t served_ = 0;
  Clock::time_point deadline_{};
  Clock::time_point head_end_{};
  std::size_t counted_ = 0;
  bool failed_ = false;
  bool peer_closed_ = false;
  bool continue_sent_ = false;
  std::string held_;                  // the current response's bytes not yet sent
  std::optional<std::size_t> whole_;  // its whole length, once its head announced one that fits
  bool passing_ = false;              // it goes out as written
};

// What one listen runs on: httplib's accept loop hands each socket over at once (enqueue runs its
// job on the accepting thread), one thread watches every connection that waits for a request
// (epoll), and a growing pool answers the requests that have arrived.
class BridgeServer::Hub : public httplib::TaskQueue {
 public:
  explicit Hub(BridgeServer& server)
      : server_(server),
        limits_(server.limits_),
        workers_(server.limits_.max_threads),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        block_(256 * 1024) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    server_.hub_ = this;
    thread_ = std::thread([this] { watch(); });
  }
  ~Hub() override {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void enqueue(std::function<void()> fn) override { fn(); }

  // Ends the watching thread (which closes what it holds), then lets the pool finish: its requests
  // end too, since every wait of a connection notices the closed listener.
  void shutdown() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();
    workers_.shutdown();
    std::lock_guard lock(inbox_mutex_);
    for (socket_t s : fresh_) ::close(s);
    fresh_.clear();
    returned_.clear();
    if (server_.hub_ == this) server_.hub_ = nullptr;
  }

  // A socket just accepted (on the accepting thread).
  void adopt(socket_t sock) {
    {
      std::lock_guard lock(inbox_mutex_);
      fresh_.push_back(sock);
    }
    wake();
  }

 private:
  static constexpr std::size_t kReadCap = 1024 * 1024;  // per connection and wake-up, for fairness
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr auto kSweep = std::chrono::milliseconds(50);

  using Phase = Connection::Phase;
  using Place = Connection::Place;

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void watch() {
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now() + kSweep;
    while (!stopping_ && server_.svr_sock_.load() != INVALID_SOCKET) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(kSweep.count()));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          std::uint64_t count = 0;
          (void)!::read(wake_, &count, sizeof count);
          take_inbox();
        } else {
          on_ready(static_cast<Connection*>(events[i].data.ptr));
        }
      }
      admit_streamed();
      const auto now = Clock::now();
      admit_bodies(now);
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + kSweep;
      }
    }
    waiting_.clear();
    queued_.clear();
    held_.clear();
  }

  void take_inbox() {
    std::vector<socket_t> fresh;
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(inbox_mutex_);
      fresh.swap(fresh_);
      returned.swap(returned_);
    }
    for (socket_t s : fresh) hold(std::make_unique<Connection>(s, server_));
    for (auto& c : returned) hold(std::move(c));
  }

  // Watches a new connection, or one whose request was answered, for its next request.
  void hold(std::unique_ptr<Connection> owned) {
    Connection* c = owned.get();
    c->phase = Phase::Idle;
    c->due = Clock::now() + limits_.idle;
    c->head_searched = 0;
    held_.emplace(c, std::move(owned));
    epoll_event e{};
    e.events = kReading;
    e.data.ptr = c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->socket(), &e) != 0) return close(c);
    // Bytes of a next request may have come with the last one.
    if (advance(c) && closes_with_peer(c)) close(c);
  }

  void on_ready(Connection* c) {
    // A body waiting for its place is watched for nothing but a failed connection.
    if (c->phase == Phase::Waiting || c->phase == Phase::Queued) return close(c);
    if (c->phase == Phase::Draining) {
      c->take_available(block_, kReadCap, false);
      if (c->peer_closed()) close(c);
      return;
    }
    const std::size_t before = c->taken().size();
    c->take_available(block_, read_room(*c));
    if (c->phase == Phase::Body && c->taken().size() > before) c->last_byte = Clock::now();
    if (advance(c) && closes_with_peer(c)) close(c);
  }

  // What the connection may take in now: while it waits for a head, what a head may still hold, so
  // that no byte past the limit is taken in before the head is known to end within it.
  std::size_t read_room(const Connection& c) const {
    if (c.phase != Phase::Idle && c.phase != Phase::Head) return kReadCap;
    return c.taken().size() < limits_.max_head_bytes ? limits_.max_head_bytes - c.taken().size() : 0;
  }

  // A client that closed its side after a whole request is still answered; a body waiting for its
  // place may have come whole before the close.
  static bool closes_with_peer(const Connection* c) {
    return c->peer_closed() && c->phase != Phase::Waiting && c->phase != Phase::Queued;
  }

  // Moves the connection on with what it has taken in; false when it has left the watching thread
  // (handed to the pool).
  bool advance(Connection* c) {
    const std::string& taken = c->taken();
    if (c->phase == Phase::Idle) {
      if (taken.empty()) return true;
      c->phase = Phase::Head;
      c->due = Clock::now() + limits_.head;
    }
    if (c->phase == Phase::Head) {
      const HeadSearch found = find_request_head(taken, limits_.max_head_bytes, c->head_searched);
      if (found.state == HeadSearch::State::TooLarge) {
        refuse(c, 431, "request head too large");
        return true;
      }
      if (found.state == HeadSearch::State::Partial) {
        c->head_searched = found.length;
        return true;
      }
      std::string_view head = std::string_view(taken).substr(0, found.length);
      const bool large = server_.takes_large_body(head);
      if (auto refusal = check_request_head(head, large ? limits_.large_body_bytes : limits_.max_body_bytes)) {
        refuse(c, refusal->status, refusal->message);
        return true;
      }
      const httplib::Request req = request_of(head);
      if (server_.head_check_) {
        if (auto refusal = server_.head_check_(req)) {
          refuse(c, refusal->status, refusal->message);
          return true;
        }
      }
      // `head` no longer holds once the headers are renamed.
      c->begin_request(c->hold_range_headers(found.length), stated_length(req));
      // The streamed body is read by its handler, on its thread.
      if (large) {
        if (!take_streamed_place(c)) return true;
        dispatch(c);
        return false;
      }
      // What came of the body with its head was left unread until the head passed.
      if (taken.size() < c->request_end()) c->take_available(block_, kReadCap);
      if (taken.size() < c->request_end()) {
        c->expects_continue = req.get_header_value("Expect") == "100-continue";
        if (!take_place(c)) return true;
        start_body(c);
      }
    }
    if (c->phase == Phase::Body && taken.size() < c->request_end()) return true;
    release_place(c);
    dispatch(c);
    return false;
  }

  // A place among the bodies on their way; else the connection waits for one, its body left unread
  // and nothing but a failure watched, until admit_bodies gives it one or `body_stall` has passed.
  // One waits even while a place is free when others wait before it, so that they go in order.
  bool take_place(Connection* c) {
    if (queued_.empty() && places_.load() < limits_.body_readers) {
      ++places_;
      c->place = Place::Body;
      return true;
    }
    wait_for_place(c, Phase::Queued, queued_, limits_.body_stall);
    return false;
  }

  // The client may send the body of the request now: it has its place and its time.
  void start_body(Connection* c) {
    if (c->expects_continue) c->send_continue();
    c->phase = Phase::Body;
    c->due = c->body_due();
    c->last_byte = Clock::now();
  }

  // Gives the bodies waiting their places, the longest waiting first: a free place, or else that of
  // the body holding one that has taken in nothing for the longest, once that is `body_stall`. A
  // body that has waited its `body_stall` is refused by the sweep with the same `now`, after this:
  // a body that stalled before it came is always given up for it first.
  void admit_bodies(Clock::time_point now) {
    while (!queued_.empty()) {
      if (places_.load() >= limits_.body_readers && !give_up_stalled(now)) return;
      Connection* c = queued_.front();
      queued_.pop_front();
      ++places_;
      c->place = Place::Body;
      c->restart_body_clock();
      start_body(c);
      watch_for(c, kReading);
    }
  }

  // Refuses the body that has taken in nothing for the longest, when that has been `body_stall` or
  // more; whether there was one (its place is free then).
  bool give_up_stalled(Clock::time_point now) {
    Connection* stalled = nullptr;
    for (auto& [c, owned] : held_) {
      if (c->phase != Phase::Body || c->place != Place::Body) continue;
      if (!stalled || c->last_byte < stalled->last_byte) stalled = c;
    }
    if (!stalled || now - stalled->last_byte < limits_.body_stall) return false;
    refuse(stalled, 408, "request body not received in time");
    return true;
  }

  // A place among the streamed bodies; else the connection waits for one, its body left unread and
  // nothing but a failure watched, until admit_streamed gives it one or its wait runs out.
  bool take_streamed_place(Connection* c) {
    if (streamed_places_.load() < limits_.large_body_readers) {
      ++streamed_places_;
      c->place = Place::Streamed;
      return true;
    }
    wait_for_place(c, Phase::Waiting, waiting_, limits_.large_body_wait);
    return false;
  }

  // The connection waits at the end of `queue` for at most `wait`, its body left unread and nothing
  // but a failure watched.
  void wait_for_place(Connection* c, Phase phase, std::deque<Connection*>& queue, std::chrono::milliseconds wait) {
    c->phase = phase;
    c->due = Clock::now() + wait;
    watch_for(c, 0);
    queue.push_back(c);
  }

  // Hands the places that streamed bodies gave up to those waiting, the longest waiting first.
  void admit_streamed() {
    while (!waiting_.empty() && streamed_places_.load() < limits_.large_body_readers) {
      Connection* c = waiting_.front();
      waiting_.pop_front();
      ++streamed_places_;
      c->place = Place::Streamed;
      c->restart_body_clock();
      dispatch(c);
    }
  }

  // Called on the watching thread, or on a pool thread when the request was answered.
  void release_place(Connection* c) {
    const Place place = std::exchange(c->place, Place::None);
    if (place == Place::Body) --places_;
    if (place == Place::Streamed) {
      --streamed_places_;
      wake();  // a streamed body may be waiting for it
    }
  }

  void watch_for(Connection* c, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->socket(), &e);
  }

  void stop_waiting(Connection* c) {
    if (c->phase == Phase::Waiting) std::erase(waiting_, c);
    else if (c->phase == Phase::Queued) std::erase(queued_, c);
    else return;
    watch_for(c, kReading);
  }

  void refuse(Connection* c, int status, std::string_view message) {
    release_place(c);
    stop_waiting(c);
    c->refuse_now(status, message);
    c->phase = Phase::Draining;
    c->due = Clock::now() + kLinger;
  }

  void close(Connection* c) {
    release_place(c);
    if (c->phase == Phase::Waiting) std::erase(waiting_, c);
    if (c->phase == Phase::Queued) std::erase(queued_, c);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->socket(), nullptr);
    held_.erase(c);
  }

  // Hands the connection, its request taken in (or its head, for the streamed body), to the pool.
  void dispatch(Connection* c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->socket(), nullptr);
    auto at = held_.find(c);
    Connection* raw = at->second.release();
    held_.erase(at);
    workers_.enqueue([this, raw] {
      std::unique_ptr<Connection> owned(raw);
      const bool more = server_.answer(*owned);
      release_place(owned.get());
      if (!more) return;
      {
        std::lock_guard lock(inbox_mutex_);
        returned_.push_back(std::move(owned));
      }
      wake();
    });
  }

  // Ends each phase that ran out: a silent connection is closed, a late head or body answered 408,
  // a body that waited too long for its place 503, a refused connection's lingering ended.
  void sweep(Clock::time_point now) {
    std::vector<Connection*> late;
    for (auto& [c, owned] : held_) {
      if (now >= c->due) late.push_back(c);
    }
    for (Connection* c : late) {
      switch (c->phase) {
        case Phase::Idle:
        case Phase::Draining: close(c); break;
        case Phase::Head: refuse(c, 408, "request head not received in time"); break;
        case Phase::Body: refuse(c, 408, "request body not received in time"); break;
        case Phase::Queued: refuse(c, 503, "too many requests sending their bodies"); break;
        case Phase::Waiting: refuse(c, 503, "too many uploads under way"); break;
      }
    }
  }

  static constexpr std::uint32_t kReading = EPOLLIN | EPOLLRDHUP;

  BridgeServer& server_;
  const ConnectionLimits& limits_;
  GrowingPool workers_;
  int epoll_;
  int wake_;
  std::vector<char> block_;  // the watching thread's read buffer
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> places_{0};
  std::atomic<std::size_t> streamed_places_{0};
  // The watching thread's connections, and those of them whose bodies wait for a place, streamed
  // and other (the longest waiting first).
  std::unordered_map<Connection*, std::unique_ptr<Connection>> held_;
  std::deque<Connection*> waiting_;
  std::deque<Connection*> queued_;
  std::mutex inbox_mutex_;
  std::vector<socket_t> fresh_;
  std::vector<std::unique_ptr<Connection>> returned_;
};

BridgeServer::BridgeServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [this] { return new Hub(*this); };
  // Each request's own limit is checked from its head; httplib's only guards the largest.
  set_payload_max_length(std::max(limits_.max_body_bytes, limits_.large_body_bytes));
}

void BridgeServer::set_head_check(HeadCheck check) { head_check_ = std::move(check); }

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
  if (hub_) hub_->adopt(sock);
  else ::close(sock);
  return true;
}

bool BridgeServer::answer(Connection& connection) {
  const bool last = connection.served() + 1 >= limits_.requests_per_connection;
  bool closed = false;
  bool answered = process_request(connection, last, closed, restore_range_headers);
  if (!connection.flush()) answered = false;
  // The request and its reply are gone by now; a large one leaves free pages worth returning.
  if (connection.bytes_this_request() >= heap::kLargeRequestBytes) heap::release_free_memory();
  const bool more = answered && !closed && !last && !connection.failed() && connection.read_whole_request();
  connection.finish_request();
  return more;
}

std::string BridgeServer::serve_bytes(std::string_view request) {
  const HeadSearch found = find_request_head(request, limits_.max_head_bytes);
  if (found.state == HeadSearch::State::TooLarge) return refusal_reply(431, "request head too large");
  if (found.state == HeadSearch::State::Partial) return {};
  auto head = request.substr(0, found.length);
  const bool large = takes_large_body(head);
  if (auto refusal = check_request_head(head, large ? limits_.large_body_bytes : limits_.max_body_bytes))
    return refusal_reply(refusal->status, refusal->message);
  if (head_check_) {
    if (auto refusal = head_check_(request_of(head))) return refusal_reply(refusal->status, refusal->message);
  }
  std::string held(request);
  hold_range_headers(held, found.length);
  MemoryStream stream(held);
  bool closed = false;
  (void)process_request(stream, true, closed, restore_range_headers);
  return std::move(stream.written);
}

}  // namespace corvalen::bridge
