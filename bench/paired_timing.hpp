// Timing helpers shared by the benchmarks that set a command beside its bare statement: a fatal
// stop, one timed run, medians, and paired medians taken in turns so that a change in the
// machine's load meets both sides alike, and a temporary folder per run. Single-threaded use.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bench_timing {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

inline double time_ms(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The value at fraction `p` (0 to 1) of the sorted values: the nearest rank, 0 for none.
inline double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

inline std::pair<double, double> paired_medians(int rounds, const std::function<void()>& a,
                                                const std::function<void()>& b) {
  std::vector<double> ta;
  std::vector<double> tb;
  for (int i = 0; i < rounds; ++i) {
    ta.push_back(time_ms(a));
    tb.push_back(time_ms(b));
  }
  return {median(std::move(ta)), median(std::move(tb))};
}

// A fresh folder "corvalen-bench-{name}-XXXXXX" under the system's temporary folder.
inline std::filesystem::path make_temp_dir(std::string_view name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("corvalen-bench-{}-XXXXXX", name)).string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  return tmpl;
}

}  // namespace bench_timing
