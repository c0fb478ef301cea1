// For the benchmarks that run whole devices through the test support (ServedTeam): its helpers
// report trouble as test failures, which outside a test collect in the ad-hoc result; this stops
// the benchmark with them.
#pragma once

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bench_team {

// Prints the failures collected so far, with the step that met them, and exits; nothing if none.
inline void stop_on_failure(const char* step) {
  const auto& result = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  if (!result.Failed()) return;
  fmt::print(stderr, "{} failed:\n", step);
  for (int i = 0; i < result.total_part_count(); ++i) fmt::print(stderr, "{}\n", result.GetTestPartResult(i).message());
  std::exit(1);
}

}  // namespace bench_team
