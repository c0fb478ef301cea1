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

}  // namespace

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
  std::string body = fmt::format("[{}][{}] {}", target, level_text(level), message);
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
