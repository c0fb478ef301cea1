// Two paths exchanged atomically (renameat2 with RENAME_EXCHANGE) over and over on a thread of its
// own, so that each is at every moment one of the two things: the race of a folder on the way
// being swapped for a link while code checks a path and reads what it names.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace corvalen::test {

class PathExchange {
 public:
  PathExchange(std::filesystem::path a, std::filesystem::path b);
  ~PathExchange();  // stops the exchanges and joins the thread
  PathExchange(const PathExchange&) = delete;
  PathExchange& operator=(const PathExchange&) = delete;

  // How many exchanges have been made so far.
  long swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<long> swaps_{0};
  std::jthread thread_;  // last: it starts once the paths are there
};

// Whether a run of reads under a PathExchange may end after `reads` of them: once `enough` are done
// and both states (the real thing read, the link refused) were met, or never met after a hundred
// times as many (which the test's own expectations then report), or as soon as the link's target
// was read.
inline bool race_may_end(int reads, int enough, int real, int refused, int decoy) {
  if (decoy > 0 || reads >= 100 * enough) return true;
  return reads >= enough && real > 0 && refused > 0;
}

}  // namespace corvalen::test
