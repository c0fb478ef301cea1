/*
 * Talks to a loopback port over a plain blocking TCP socket, so that a test decides exactly which
 * bytes go out and when. Reads all go through read_until, which notes a close by the other side
 * for closed_by_server.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvalen::test {

RawClient::RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawClient::read_until(std::string_view bytes, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // Empty `bytes` never end the loop, which is how read_until_closed works.
  while (bytes.empty() || got.find(bytes) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the floor of 0.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string RawClient::read_until_closed(std::chrono::milliseconds limit) { return read_until({}, limit); }

bool RawClient::closed_by_server() {
  // Pending bytes are read and dropped here, so read wanted replies first.
  read_until_closed(std::chrono::milliseconds(0));
  return closed_;
}

}  // namespace corvalen::test
