// A raw loopback client connection, for what httplib's client would not send: heads in pieces or
// past their limit, bodies that never come, a head sent before its body.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvalen::test {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `bytes` (blocking while the server does not take them).
  bool send(std::string_view bytes);
  // Everything the server sends until it closes the connection, or until `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit);
  // What the server sends until `bytes` has come (included), it closes, or `limit` passes.
  std::string read_until(std::string_view bytes, std::chrono::milliseconds limit);
  // Whether the server has closed the connection (checked without waiting).
  bool closed_by_server();

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace corvalen::test
