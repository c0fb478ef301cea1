#include "utils/log.hpp"

#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace corvalen::log {
namespace {

constexpr std::size_t kLogFileLimit = 40'000;

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  bool file_added = false;
  int captures = 0;
  std::vector<std::string> captured;
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("corvalen", out);
  logger->set_pattern("[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// One line per record: a caller's text cannot start a line of its own or hide what follows, so
// the C0 controls, DEL and the C1 controls (U+0080..U+009F, NEL among them) are written as escapes.
// Backslashes stay as they are (paths); an escape is only ever one of these forms.
bool is_c0(unsigned char c) { return c < 0x20 || c == 0x7F; }
// Whether a C1 control (C2 80..C2 9F in UTF-8) starts at `i`.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && !is_c0(static_cast<unsigned char>(text[first])) && !is_c1_at(text, first)) ++first;
  if (first == text.size()) return std::string(text);
  std::string out(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (is_c0(c)) out += fmt::format("\\x{:02x}", c);
    else if (is_c1_at(text, i)) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    else out += static_cast<char>(c);
  }
  return out;
}

void init(const std::filesystem::path& log_dir) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.logger) s.logger = make_logger();
  if (s.file_added) return;
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  try {
    // max_files = 0: when the file is full it starts again empty, keeping no older file.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_dir / "Corvalen.log").string(),
                                                                        kLogFileLimit, 0);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d][%H:%M:%S]%v",
                                                                     spdlog::pattern_time_type::utc));
    s.logger->sinks().push_back(file);
    s.file_added = true;
  } catch (const spdlog::spdlog_ex&) {
    // No file target: standard output still works.
  }
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Debug) return;
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  std::string body = fmt::format("[{}][{}] {}", escape_controls(target), level_text(level), escape_controls(message));
  {
    std::lock_guard lock(s.mutex);
    if (!s.logger) s.logger = make_logger();
    logger = s.logger;
    if (s.captures > 0) s.captured.push_back(body);
  }
  auto lvl = level == Level::Error ? spdlog::level::err
             : level == Level::Warn ? spdlog::level::warn
                                    : spdlog::level::info;
  logger->log(lvl, "{}", body);
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.captures++ == 0) s.captured.clear();
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  --s.captures;
}

std::vector<std::string> Capture::lines() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.captured;
}

bool Capture::contains(std::string_view needle) const {
  for (const auto& l : lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvalen::log
