/*
 * Swaps two paths in a tight loop on a jthread, whose own destructor requests the stop and joins.
 */
#include "support/path_exchange.hpp"

#include <fcntl.h>
#include <stdio.h>

namespace corvalen::test {

PathExchange::PathExchange(std::filesystem::path a, std::filesystem::path b)
    : a_(std::move(a)), b_(std::move(b)), thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // A failed exchange is retried without being counted.
          if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        }
      }) {}

PathExchange::~PathExchange() = default;

}  // namespace corvalen::test
