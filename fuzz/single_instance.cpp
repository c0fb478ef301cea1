// The single-instance guard's two readers of outside bytes: a connection to the primary port (any
// process of the machine may connect), read from one end of a socket pair the input was written
// to, and the ".instance_nonce" file a second copy reads before it asks the primary to show its
// window. The request is what its first 32 bytes say against the nonce; the file gives its nonce
// only when it holds exactly 16 bytes, and those.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.hpp"
#include "shell/single_instance.hpp"

namespace {

corvalen::InstanceNonce fixed_nonce() {
  corvalen::InstanceNonce nonce{};
  std::copy_n(corvalen::fuzz::fixed_key().view().begin(), nonce.size(), nonce.begin());
  return nonce;
}

corvalen::ActivationRequest expected_request(const std::uint8_t* data, std::size_t size,
                                             const corvalen::InstanceNonce& nonce) {
  const std::size_t got = std::min<std::size_t>(size, 32);
  if (got < nonce.size() || std::memcmp(data, nonce.data(), nonce.size()) != 0)
    return corvalen::ActivationRequest::Unauthenticated;
  if (got == 20 && std::memcmp(data + 16, "show", 4) == 0) return corvalen::ActivationRequest::Show;
  return corvalen::ActivationRequest::Other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvalen::InstanceNonce nonce = fixed_nonce();

  // The listener's read: the peer writes the input (the reader takes at most 32 bytes, so 64 are
  // enough to overrun it) and closes its end.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const std::size_t sent = std::min<std::size_t>(size, 64);
  if (sent > 0 && ::send(pair[1], data, sent, MSG_NOSIGNAL) != static_cast<ssize_t>(sent)) std::abort();
  ::close(pair[1]);
  auto request = corvalen::read_activation_request(pair[0], nonce);
  ::close(pair[0]);
  if (request != expected_request(data, sent, nonce)) std::abort();

  // The nonce file with the input as its content.
  static corvalen::fuzz::MemoryFile file("instance", ".instance_nonce");
  file.rewrite(data, size);
  auto read = corvalen::read_instance_nonce(file.folder());
  if (read.has_value() != (size == 16)) std::abort();
  if (read && std::memcmp(read->data(), data, 16) != 0) std::abort();
  return 0;
}
