// Process logging: Info and above to standard output and to "Corvalen.log" (40,000 bytes at most,
// no older files kept). Every line is "[date][time][target][LEVEL] message" with a UTC time stamp,
// and every record is one line: control characters in the target and the message are escaped
// (escape_controls), so that no logged text can pass for a line of its own.
// Thread-safe. Before init() lines go to standard output only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvalen::log {

enum class Level { Debug, Info, Warn, Error };

// Adds the file target in `log_dir` (created when missing). Safe to call more than once.
void init(const std::filesystem::path& log_dir);

// `text` with its control characters written as escapes: line feed, carriage return and tab as
// \n, \r and \t, the other C0 controls and DEL as \xHH, the C1 controls (U+0080..U+009F) as \u00HH.
std::string escape_controls(std::string_view text);

// Writes one record. Debug records are below the threshold and never written.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// Test aid: records every written line (without the time stamp) until the returned guard ends.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // The lines written so far, as "[target][LEVEL] message".
  std::vector<std::string> lines() const;
  // Whether any line contains `needle`.
  bool contains(std::string_view needle) const;
};

}  // namespace corvalen::log
