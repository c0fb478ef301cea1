// The HTTP server under the loopback bridge: httplib's parsing, routing and replies, on connections
// that must deliver each request within fixed times. A connection waits at most `idle` for the first
// byte of a request, then has `head` for the whole head and `body` for the whole body; bytes that
// trickle in do not extend these times, so slow or silent clients are cut off. Each head is checked
// (request_head) before httplib reads it. Connections get a thread each from a pool that grows with
// them, so a fresh request is served while many slow ones wait out their time. Memory goes back to
// the system after every large request and whenever the last open connection ends (utils/heap). Accepted sockets have TCP_NODELAY and a reply
// of known length that fits 256 KiB goes out in one piece, so that a request on a kept-alive
// connection is answered as fast as on a new one. One path may be given a larger body limit and
// time, for a handler that streams its body to disk. Handlers are registered as on httplib::Server;
// corvalen-cloud serves on it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

namespace corvalen::bridge {

struct ConnectionLimits {
  std::chrono::milliseconds idle{5000};   // before the first byte of a request
  std::chrono::milliseconds head{5000};   // from the first byte to the end of the head
  std::chrono::milliseconds body{10000};  // from the end of the head to the end of the body
  std::chrono::milliseconds write{5000};  // for each write the client does not take
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // A POST to exactly this path (its query aside) may send up to `large_body_bytes` within
  // `large_body`: a handler that reads its body as it arrives (empty: no such path).
  std::string large_body_path;
  std::size_t large_body_bytes = 0;
  std::chrono::milliseconds large_body{0};
  std::size_t max_threads = 512;          // connections served at once; more wait for a thread
  std::size_t requests_per_connection = 100;
};

class BridgeServer : public httplib::Server {
 public:
  explicit BridgeServer(ConnectionLimits limits);

  // Binds 127.0.0.1 (port 0: a free one) with the system's widest accept queue, so that a burst of
  // connections does not leave a fresh one waiting for the handshake to be retried. The port, or -1.
  int bind_loopback(int port);

  // Serves the one request in `request` (its head and body) with the same head checks and the same
  // routes as a connection, without a socket, and returns the bytes the reply would send; empty
  // when the bytes hold no whole head. For tests and fuzz harnesses.
  std::string serve_bytes(std::string_view request);

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve_connection(socket_t sock);
  // Whether the request of this head is the one allowed the large body.
  bool takes_large_body(std::string_view head) const;

  ConnectionLimits limits_;
  // Connections being served; the last one to end gives the free pages back (heap.hpp).
  std::atomic<int> open_connections_{0};
};

}  // namespace corvalen::bridge
