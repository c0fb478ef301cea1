/*
 * Ties folders and environment variables to object lifetimes, so that a test leaves neither
 * behind, even when an ASSERT ends it early. The environment belongs to the whole process, so
 * ScopedEnv objects affect each other and must end in reverse order.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace corvalen::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / fmt::format("corvalen-test-{:016x}", (std::uint64_t(rd()) << 32) | rd());
    std::error_code ec;
    // Returns false when the name is already taken, and the loop then draws another, so two tests
    // never share a folder.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate getenv's pointer. An empty value is kept
  // apart from an unset one.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1); else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path binary_dir() { return CORVALEN_BINARY_DIR; }
std::filesystem::path source_dir() { return CORVALEN_SOURCE_DIR; }

}  // namespace corvalen::test
