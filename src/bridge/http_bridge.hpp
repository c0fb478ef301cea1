// The loopback bridge of `corvalen --serve`: the page and its IPC calls over HTTP on 127.0.0.1 for
// an ordinary browser. Every request needs the per-process token; the Host (and Origin, when sent)
// must name this server. POST /ipc/{command} runs a command through the dispatcher (the token in
// the Authorization header), GET /events streams events as Server-Sent Events (the token also as
// "?token=", since an EventSource cannot send headers), every other GET serves the embedded assets.
// Host, Origin and the token are checked from each request's head, before a byte of its body is
// read (every request with a body needs the token); connections and request heads are bounded as
// bridge/http_server says.
// start() returns once the socket listens; stop() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <chrono>
#include <string>
#include <thread>

#include "commands/app_handle.hpp"

namespace corvalen {
class Catalogue;
}

namespace corvalen::bridge {

struct BridgeOptions {
  int port = 0;       // 0 picks a free port
  std::string token;  // empty: CORVALEN_BRIDGE_TOKEN, else 32 random bytes in hex
  // The largest argument the page sends is a file of up to 10 MiB as Base64 (write_temp_file,
  // upload_avatar: 13.3 MiB); the rest leaves room for the JSON around it.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // How long a connection may stay silent before the first byte of a request (bridge/http_server).
  std::chrono::milliseconds idle{5000};
  const Catalogue* catalogue = nullptr;  // null: the process catalogue
};

class HttpBridge {
 public:
  HttpBridge(HeadlessAppHandle& app, BridgeOptions options);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own. False when the port cannot be bound.
  bool start();
  // Stops serving and joins the thread.
  void stop();
  // Blocks until the server has stopped.
  void wait();

  // Answers the one request in `request` (head and body) through the checks and routes a connection
  // meets, without a socket (bridge/http_server's serve_bytes); a bridge that was not started
  // answers as if it listened on `options.port`. For tests and fuzz harnesses.
  std::string serve_bytes(std::string_view request);

  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:{port}/#token={token}"
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The token for a new bridge: CORVALEN_BRIDGE_TOKEN when set, else 32 random bytes in hex.
std::string bridge_token_from_env();

}  // namespace corvalen::bridge
