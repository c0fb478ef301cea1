// The HTTP server under the loopback bridge: httplib's parsing, routing and replies, on connections
// that must deliver each request within fixed times. One thread watches every connection that is
// waiting for a request, taking in its head, and, once the head is whole and passes its checks,
// its body; only a request that has arrived whole is handed to a thread of the pool (which grows
// with them) to be answered, so slow or silent clients hold no thread and a fresh request does not
// wait behind them. A connection waits at most `idle` for the first byte of a request, then has
// `head` for the whole head and, from its end, `body_floor` plus its length at `min_body_rate` for
// the body; bytes that trickle in do not extend these times. A head is taken in up to
// `max_head_bytes` and no further: one that has not ended there is answered 431 and its connection
// closed before any of it is read as headers, whether it came in one piece or trickled. Each head
// is checked (request_head, then the owner's `set_head_check`) before a byte of its body is read,
// and a refused request is answered at once and its connection closed. At most `body_readers`
// requests have a body on its way at once, while a request whose body came with its head needs no
// place; one more waits for a place, its body unread, for at most `body_stall`, and is answered 503
// when none ends or goes stalled by then. A body that has taken in nothing for `body_stall` while
// another waits gives its place up and is answered 408, so that bodies that stall cannot keep fresh
// requests out. The streamed bodies have places of their own
// (`large_body_readers`), so that uploads never take those of the other requests; one past them
// waits for a place. Memory goes back to the system after every large request and whenever the
// last open connection ends (utils/heap). Accepted sockets have TCP_NODELAY and a reply
// of known length that fits 256 KiB goes out in one piece, so that a request on a kept-alive
// connection is answered as fast as on a new one. One path may be given a larger body limit, for a
// handler that streams its body to disk on its thread. Handlers are registered as on
// httplib::Server; corvalen-cloud serves on it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "bridge/request_head.hpp"

namespace corvalen::bridge {

struct ConnectionLimits {
  std::chrono::milliseconds idle{5000};        // before the first byte of a request
  std::chrono::milliseconds head{2000};        // from the first byte to the end of the head
  std::chrono::milliseconds body_floor{5000};  // from the end of the head to the end of the body,
  std::size_t min_body_rate = 1024 * 1024;     // plus the body's length at this many bytes a second
  std::chrono::milliseconds write{5000};       // for each write the client does not take
  std::size_t max_head_bytes = 64 * 1024;       // a head with its blank line; past it 431
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // A POST to exactly this path (its query aside) may send up to `large_body_bytes`: a handler that
  // reads its body as it arrives (empty: no such path).
  std::string large_body_path;
  std::size_t large_body_bytes = 0;
  std::size_t body_readers = 64;               // requests whose bodies are on their way at once
  // How long a body one more waits for a place, and how long a body holding one may take in nothing
  // before it gives its place to a body waiting (it is then answered 408).
  std::chrono::milliseconds body_stall{500};
  // Requests to `large_body_path` whose bodies are read at once, apart from the bodies above; one
  // more waits, its body unread and holding no thread, until a place ends, and is answered 503
  // once it has waited `large_body_wait`.
  std::size_t large_body_readers = 16;
  std::chrono::milliseconds large_body_wait{60000};
  std::size_t max_threads = 512;               // requests answered at once; more wait for a thread
  std::size_t requests_per_connection = 100;

  // The time a body of `length` bytes has, from the end of its head.
  std::chrono::milliseconds body_time(std::size_t length) const;
};

class BridgeServer : public httplib::Server {
 public:
  explicit BridgeServer(ConnectionLimits limits);

  // Binds 127.0.0.1 (port 0: a free one) with the system's widest accept queue, so that a burst of
  // connections does not leave a fresh one waiting for the handshake to be retried. The port, or -1.
  int bind_loopback(int port);

  // A look at each request as its head came (method, path decoded, query parameters and headers;
  // no body yet) before its body is read: a refusal is sent at once and the connection closed.
  // Called on the watching thread: it must not block. Set before listening.
  using HeadCheck = std::function<std::optional<HeadRefusal>(const httplib::Request&)>;
  void set_head_check(HeadCheck check);

  // Serves the one request in `request` (its head and body) with the same head checks and the same
  // routes as a connection, without a socket, and returns the bytes the reply would send; empty
  // when the bytes hold no whole head. For tests and fuzz harnesses.
  std::string serve_bytes(std::string_view request);

 private:
  class Connection;
  class Hub;

  bool process_and_close_socket(socket_t sock) override;
  // Answers the request that `connection` holds on a pool thread; whether the connection may carry
  // another one.
  bool answer(Connection& connection);
  // Whether the request of this head is the one allowed the large body.
  bool takes_large_body(std::string_view head) const;

  ConnectionLimits limits_;
  HeadCheck head_check_;
  Hub* hub_ = nullptr;  // the current listen's (set on the accepting thread)
  // Connections open; the last one to end gives the free pages back (heap.hpp).
  std::atomic<int> open_connections_{0};
};

}  // namespace corvalen::bridge
