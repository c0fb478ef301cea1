/*
 * Lets one process hold a loopback port as the primary instance and lets later starts reach it.
 * decide_instance first tries to claim the port; if that fails it asks the user, then either sends
 * an activation request or takes one of the slot ports that follow for a new instance. A request
 * is the nonce from ".instance_nonce" followed by "show"; the listener thread compares it with the
 * nonce that it was started with and activates the window "main". g_owns_primary records the
 * claim, and g_listener holds the thread and its socket until the stop.
 */
#include "shell/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::single_instance";
constexpr std::string_view kOwnStorageScript = "window.__CORVALEN_OWN_STORAGE__ = true;";
// The flag is set at a load only while the session's storage lacks the consumed mark; this script
// does not set the mark itself.
constexpr std::string_view kNewInstanceScript =
    "\nif (!sessionStorage.getItem('__corvalen_new_instance_consumed__')) {\n"
    "  window.__CORVALEN_NEW_INSTANCE__ = true;\n}\n";
// How long the listener waits for a request to complete; one silent peer must not block the next.
constexpr int kReadTimeoutMs = 1000;

// Set only when the port was really bound. With port 0 the process is Primary but this stays
// false, so on_run_event_exit leaves the nonce file in place.
std::atomic<bool> g_owns_primary{false};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads until the peer closes, 32 bytes arrived, or the time-out passes.
std::size_t read_request(int fd, std::uint8_t (&buf)[32]) {
  std::size_t got = 0;
  // One deadline for the whole request: a peer that sends a byte every 900 ms is still cut off
  // after 1000 ms, as each poll gets only the time that is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (got < sizeof buf) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void serve_connection(AppHandle& app, int fd, const InstanceNonce& nonce) {
  auto request = read_activation_request(fd, nonce);
  ::close(fd);
  if (request == ActivationRequest::Unauthenticated) {
    log::warn(kTarget, "[单实例] 收到未认证的连接请求，已忽略");
    return;
  }
  if (request == ActivationRequest::Show) app.activate_window("main");
}

}  // namespace

ActivationRequest read_activation_request(int fd, const InstanceNonce& nonce) {
  // Larger than the 20 bytes of a full request (16 of nonce, 4 of command), so that a longer
  // message is seen as longer and is not taken for "show".
  std::uint8_t buf[32] = {};
  std::size_t got = read_request(fd, buf);
  // The length comes first, or a short request would be compared with the buffer's zero filling.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (got < nonce.size() || CRYPTO_memcmp(buf, nonce.data(), nonce.size()) != 0) return ActivationRequest::Unauthenticated;
  if (got == 20 && std::memcmp(buf + 16, "show", 4) == 0) return ActivationRequest::Show;
  return ActivationRequest::Other;
}

std::optional<InstanceNonce> read_instance_nonce(const std::filesystem::path& data_dir) {
  // Without blocking, so that a FIFO in its place cannot hold the start up; and never more than one
  // byte past the nonce, whatever the file's size.
  int fd = ::open((data_dir / ".instance_nonce").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  InstanceNonce nonce{};
  // The extra byte tells an exact file from a longer one: 16 bytes give got == 16, while 17 or
  // more give 17 and are refused below.
  std::uint8_t buf[sizeof nonce + 1];
  std::size_t got = 0;
  // Checked on the open descriptor, so the file examined is the file read. Anything but a regular
  // file leaves got at 0 and ends as no nonce.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (got != nonce.size()) return std::nullopt;
  std::memcpy(nonce.data(), buf, nonce.size());
  return nonce;
}

// "9600" gives 9600, with the slots from 9601 on; an unset, empty or partly numeric value such as
// "9600x" gives 9527. The room left for kSlotCount keeps the slot ports within the port range. 0
// is accepted and means that no port is claimed.
int primary_instance_port() {
  if (const char* v = std::getenv("CORVALEN_INSTANCE_PORT"); v && *v) {
    char* end = nullptr;
    long p = std::strtol(v, &end, 10);
    if (*end == '\0' && p >= 0 && p + kSlotCount <= 65535) return static_cast<int>(p);
  }
  return 9527;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::optional<LoopbackListener> LoopbackListener::bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // From here on `l` owns the socket, and every early return below closes it.
  LoopbackListener l(fd);
  // A connection that the listener closed first leaves the port in TIME_WAIT for a minute; without
  // this the next start after the primary ended could not bind the port and would take itself for
  // a second copy. It does not let a second listener onto a port that one is listening on.
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::nullopt;
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // Once listening, the kernel queues connections, so another copy can connect before the
  // listener's thread has started to accept.
  if (::listen(fd, 16) != 0) return std::nullopt;
  return l;
}

bool owns_primary_port() { return g_owns_primary.load(); }

// True means that the connection was made, not that a window was shown: the result of the send is
// not examined and no answer is awaited.
bool send_activation_request(const std::filesystem::path& data_dir, int port) {
  auto nonce = read_instance_nonce(data_dir);
  if (!nonce) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // One write of all 20 bytes, so the listener never sees the nonce without its command.
  std::string request(reinterpret_cast<const char*>(nonce->data()), nonce->size());
  request += "show";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::close(fd);
  return true;
}

// With a slot whose folder can be made, the window gets its own profile and the script that says
// so. Without a slot, or when the folder fails, it stays on the default profile and gets the
// new-instance script instead.
MainWindowOptions new_instance_window(const std::filesystem::path& data_dir, std::optional<int> slot) {
  MainWindowOptions w;
  if (slot) {
    auto dir = data_dir / fmt::format("webview2-profile-{}", *slot);
    if (auto r = platform::ensure_dir(dir); r) {
      w.profile_dir = dir;
      w.init_script = std::string(kOwnStorageScript);
      return w;
    } else {
      log::warn(kTarget, "[单实例] 无法创建新实例的 WebView2 目录: {}", r.error());
    }
  }
  w.init_script = std::string(kNewInstanceScript);
  return w;
}

// None means that the port could not be bound, whatever the cause; decide_instance takes that as a
// running copy. Port 0 gives a Primary without a listener.
std::optional<InstanceDecision> claim_primary_instance() {
  const int port = primary_instance_port();
  if (port == 0) {
    log::info(kTarget, "[单实例] CORVALEN_INSTANCE_PORT=0，不占用单实例端口");
    return InstanceDecision{InstanceDecision::Kind::Primary, std::nullopt, std::nullopt};
  }
  auto l = LoopbackListener::bind(port);
  if (!l) return std::nullopt;
  g_owns_primary = true;
  return InstanceDecision{InstanceDecision::Kind::Primary, std::move(l), std::nullopt};
}

InstanceDecision decide_instance(AppHandle& app, const std::filesystem::path& data_dir) {
  int port = primary_instance_port();
  if (auto primary = claim_primary_instance()) return std::move(*primary);
  DialogRequest ask{"Corvalen 已在运行", "检测到 Corvalen 已在运行。\n\n如需切换账号，请选择「启动新实例」。",
                    "激活已有窗口", "启动新实例", DialogRequest::Kind::Info};
  if (app.show_dialog(ask)) {
    send_activation_request(data_dir, port);
    return InstanceDecision{InstanceDecision::Kind::Activated, std::nullopt, std::nullopt};
  }
  // The bound port is what reserves the slot: with base port 9527, slot 1 is 9528, and while that
  // listener is held the next new instance fails there and gets slot 2 on 9529. A freed slot is
  // used again, together with its profile folder.
  for (int n = 1; n <= kSlotCount; ++n) {
    if (auto l = LoopbackListener::bind(port + n)) {
      log::info(kTarget, "[单实例] 新实例使用独立的 WebView2 数据目录: {}（两个窗口的 localStorage 从此互不相干）",
                (data_dir / fmt::format("webview2-profile-{}", n)).string());
      return InstanceDecision{InstanceDecision::Kind::NewInstance, std::move(l), n};
    }
  }
  log::warn(kTarget, "[单实例] {} 个槽位都被占用，新实例退回默认 WebView2 目录 —— 两个窗口会共享 localStorage",
            kSlotCount);
  return InstanceDecision{InstanceDecision::Kind::NewInstance, std::nullopt, std::nullopt};
}

InstanceNonce write_instance_nonce(const std::filesystem::path& data_dir) {
  InstanceNonce nonce{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  auto path = data_dir / ".instance_nonce";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(nonce.data()), static_cast<std::streamsize>(nonce.size()));
  // Closing flushes the stream, so the test after it also sees errors that were still hidden in
  // the buffer. A failed write is only logged, and the nonce is returned all the same.
  out.close();
  if (!out) log::warn(kTarget, "[单实例] 无法写入 nonce 文件: {}", "write failed: " + path.string());
  return nonce;
}

namespace {

// The listener's thread and socket; stopped (and joined) by stop_single_instance_listener, at the
// latest when the process's statics go.
struct ListenerThread {
  std::thread thread;
  int fd = -1;
  // A std::thread destroyed while joinable ends the process, hence the stop here as a last resort.
  ~ListenerThread() { stop_single_instance_listener(); }
};
ListenerThread g_listener;

}  // namespace

void start_single_instance_listener(AppHandle& app, LoopbackListener listener, InstanceNonce nonce) {
  // A second start does nothing, and the listener passed to it closes its socket on return.
  // Neither start nor stop takes a lock, so their calls must not overlap.
  if (g_listener.thread.joinable()) return;
  g_listener.fd = listener.release();
  // `app` is captured by reference and must outlive the thread; the descriptor and the nonce are
  // copies.
  g_listener.thread = std::thread([&app, fd = g_listener.fd, nonce] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // Other errors, such as EINTR or a connection aborted before it was accepted, do not end
        // the listener.
        if (errno == EBADF || errno == EINVAL) return;  // shut down
        continue;
      }
      serve_connection(app, conn, nonce);
    }
  });
}

void stop_single_instance_listener() {
  if (!g_listener.thread.joinable()) return;
  // A listening socket that is shut down ends the accept that waits on it (EINVAL).
  ::shutdown(g_listener.fd, SHUT_RDWR);
  // The join comes before the close: closed earlier, the descriptor's number could be given to
  // another file while the thread still accepts on it. The join also waits for a request being
  // served, whose reading alone may take up to kReadTimeoutMs. So this must not be called from the
  // listener's own thread.
  g_listener.thread.join();
  ::close(g_listener.fd);
  g_listener.fd = -1;
}

// The views point at constants with static storage, so they stay valid after the call.
std::vector<std::string_view> injected_page_scripts() { return {kOwnStorageScript, kNewInstanceScript}; }

}  // namespace corvalen
