// The model's answer to a match progress analysis, read against the work order's previous score:
// the input's first eight bytes are that score (as the database may hold any finite number, or
// none when they are all zero), the rest is the reply. What reads gives a score within 0..100 and
// the delta from the previous score, rounded and within 32 bits; texts only from string members.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "commands/match_progress/analysis.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return -1;
  double stored = 0;
  std::memcpy(&stored, data, 8);
  if (!std::isfinite(stored)) return -1;  // SQLite keeps no NaN, and the score column no infinity
  std::optional<double> previous;
  if (stored != 0.0) previous = stored;
  auto reading = corvalen::read_progress_reply(corvalen::fuzz::as_text(data + 8, size - 8), previous);
  if (!reading) {
    if (reading.error().message().empty()) std::abort();
    return 0;
  }
  if (!(reading->new_score >= 0.0 && reading->new_score <= 100.0)) std::abort();
  const double delta = std::round(reading->new_score - stored);
  const double lo = std::numeric_limits<std::int32_t>::min();
  const double hi = std::numeric_limits<std::int32_t>::max();
  if (reading->score_delta != static_cast<std::int32_t>(std::clamp(delta, lo, hi))) std::abort();
  return 0;
}
