// The single-instance guard: the primary instance owns 127.0.0.1:9527 and accepts an activation
// request (the 16 bytes of ".instance_nonce" followed by "show") that brings its window forward;
// a second copy either sends that request and ends, or runs as a new instance in one of the
// slots 1..8 (ports 9528..9535) with a web-view profile folder of its own.
// CORVALEN_INSTANCE_PORT moves the primary port (the slots follow it); "0" there claims nothing at
// all, so that processes with data folders of their own (tests, a second demo device) run side by side.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "commands/app_handle.hpp"
#include "shell/shell.hpp"

namespace corvalen {

inline constexpr int kSlotCount = 8;
using InstanceNonce = std::array<std::uint8_t, 16>;

// 9527, or CORVALEN_INSTANCE_PORT when it holds a valid port; 0 when it is "0" (no claim).
int primary_instance_port();

// A bound, listening loopback socket; closed when it ends.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  explicit LoopbackListener(int fd) : fd_(fd) {}
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds and listens on 127.0.0.1:port; none when the port is taken or cannot be bound.
  static std::optional<LoopbackListener> bind(int port);
  int fd() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_ = -1;
};

struct InstanceDecision {
  enum class Kind { Primary, NewInstance, Activated } kind = Kind::Primary;
  // Primary: the guard (none when nothing is claimed); new instance: its slot's port.
  std::optional<LoopbackListener> listener;
  std::optional<int> slot;                    // new instance with a slot
};

// Binds the primary port; none when another process holds it. With the port 0 nothing is bound:
// the process is the primary without a guard, listener or ".instance_nonce".
std::optional<InstanceDecision> claim_primary_instance();

// Binds the primary port, or asks the user (dialog "Corvalen 已在运行") and either sends the
// activation request or claims a new-instance slot.
InstanceDecision decide_instance(AppHandle& app, const std::filesystem::path& data_dir);

// The window options of a new instance: its slot's profile folder and initialisation script,
// or the default profile with the new-instance flag script when there is no usable slot folder.
MainWindowOptions new_instance_window(const std::filesystem::path& data_dir, std::optional<int> slot);

// The scripts a window of a new instance runs before the page's own (its `init_script`); the
// page's content-security policy names their hashes.
std::vector<std::string_view> injected_page_scripts();

// What a connection to the primary port asked: `Show` for the nonce followed by "show" (20 bytes in
// all), `Other` for the nonce followed by anything else, `Unauthenticated` for anything that does
// not begin with the nonce.
enum class ActivationRequest { Unauthenticated, Show, Other };

// Reads one request from the connected socket `fd` (until the peer closes, 32 bytes arrived, or a
// second passed) and says what it asked. Leaves the socket open.
ActivationRequest read_activation_request(int fd, const InstanceNonce& nonce);

// The nonce in ".instance_nonce" under `data_dir`: none when the file is missing, unreadable, not a
// regular file or not exactly 16 bytes long (at most 17 bytes are read).
std::optional<InstanceNonce> read_instance_nonce(const std::filesystem::path& data_dir);

// Sends the activation request to the primary port: nothing when ".instance_nonce" is missing,
// unreadable or not 16 bytes, or when the connection is refused. True when the bytes were sent.
bool send_activation_request(const std::filesystem::path& data_dir, int port);

// Draws a fresh nonce and writes it to ".instance_nonce" (logged and kept in memory on failure).
InstanceNonce write_instance_nonce(const std::filesystem::path& data_dir);

// Starts the listener thread of the primary instance.
void start_single_instance_listener(AppHandle& app, LoopbackListener listener, InstanceNonce nonce);
// Stops the listener (a connection being served finishes first), joins its thread and closes the
// port; the application handle it serves may go after this. Without a listener nothing happens.
void stop_single_instance_listener();

// Whether this process owns the primary port (and so wrote ".instance_nonce").
bool owns_primary_port();

}  // namespace corvalen
