// A file system for tests that passes every call to the real one but can fail the N-th step: a
// step is one read, create, write, flush, close, removal or rename. With `crash` set, every step
// from the N-th on fails too, as if the process had died there. Pauses are recorded, not slept.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace corvalen::test {

class FaultyFileSystem : public platform::FileSystem {
 public:
  // Fails step `n` (1-based; 0 never fails); with `crash`, also every later step.
  void fail_at(int n, bool crash = false);
  // Steps taken so far, and what they were ("create matchmaker_7.db.tmp", ...).
  int steps() const;
  std::vector<std::string> log() const;
  std::vector<int> sleeps_ms() const;

  std::expected<LargeBytes, std::error_code> read_all(const std::filesystem::path& p, std::size_t spare = 0,
                                                      std::size_t lead = 0) override;
  std::expected<std::unique_ptr<platform::WritableFile>, std::error_code> create(const std::filesystem::path& p) override;
  std::error_code remove(const std::filesystem::path& p) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool exists(const std::filesystem::path& p) override;
  std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& dir) override;
  void sync_dir(const std::filesystem::path& dir) override;
  void sleep(std::chrono::milliseconds d) override;

  // Whether the next step fails; counts it. Used by the files this creates too.
  bool step(const std::string& what);

 private:
  mutable std::mutex mutex_;
  int fail_at_ = 0;
  bool crash_ = false;
  int steps_ = 0;
  std::vector<std::string> log_;
  std::vector<int> sleeps_;
};

}  // namespace corvalen::test
