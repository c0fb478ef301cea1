/*
 * Sends the same request repeatedly over one socket, reading each reply to its exact end before
 * the next goes out. Any failure ends the run, and only the exchanges completed before it are
 * returned.
 */
#include "support/kept_alive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace corvalen::test {
namespace {

// Matches this exact spelling only; 18 is the length of the searched text, line break included.
std::optional<std::size_t> content_length(const std::string& head) {
  auto at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(head.substr(at + 18));
}

}  // namespace

std::vector<KeptAliveExchange> kept_alive_exchanges(int port, const std::string& request, int count) {
  std::vector<KeptAliveExchange> out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  // Waits up to 5 s for each read; a timeout, an error and a closed connection all give false.
  auto read_some = [&](std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char block[65536];
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    into.append(block, static_cast<std::size_t>(n));
    return true;
  };
  for (int i = 0; i < count; ++i) {
    KeptAliveExchange e;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    if (!read_some(e.first_read)) break;
    e.reply = e.first_read;
    bool whole = false;
    for (;;) {
      auto end = e.reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto length = content_length(e.reply.substr(0, end + 2));
        if (!length) break;
        if (e.reply.size() >= end + 4 + *length) {
          // With the blank line at 40 and a length of 10, the reply must be exactly 54 bytes;
          // surplus bytes would blur into the next reply.
          whole = e.reply.size() == end + 4 + *length;
          break;
        }
      }
      if (!read_some(e.reply)) break;
    }
    if (!whole) break;
    out.push_back(std::move(e));
  }
  ::close(fd);
  return out;
}

}  // namespace corvalen::test
