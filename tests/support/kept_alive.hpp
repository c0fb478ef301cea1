// Requests on one kept-alive loopback connection, each written in one piece as a browser or
// libcurl writes it: what the first read of each reply brought. A server that writes a reply's
// head and body apart shows as a first read of the head alone (and, without TCP_NODELAY, some
// 40 ms per request waiting for the client's delayed acknowledgement: bench/round_trips times it).
#pragma once

#include <string>
#include <vector>

namespace corvalen::test {

struct KeptAliveExchange {
  std::string first_read;  // the bytes of the reply's first read
  std::string reply;       // the whole reply, by its Content-Length
};

// `count` exchanges of `request` on one connection to 127.0.0.1:`port`; fewer when the connection
// fails or a reply takes more than 5 s.
std::vector<KeptAliveExchange> kept_alive_exchanges(int port, const std::string& request, int count);

}  // namespace corvalen::test
