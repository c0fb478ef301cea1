/*
 * Each counted operation first asks step(), which advances one shared counter under the mutex,
 * logs the operation and decides whether it fails; an operation that passes goes on to the real
 * file system. Files from create() refer back to the same object, so their writes, syncs and
 * closes are numbered together with reads, removals and renames. Call fail_at() before the
 * operations under test, because it starts the numbering afresh.
 */
#include "support/faulty_file_system.hpp"

namespace corvalen::test {
namespace {

std::error_code injected() { return std::make_error_code(std::errc::io_error); }

class FaultyFile : public platform::WritableFile {
 public:
  FaultyFile(FaultyFileSystem& fs, std::unique_ptr<platform::WritableFile> real, std::string name)
      : fs_(fs), real_(std::move(real)), name_(std::move(name)) {}
  // A failing write of 5 bytes still passes on the first 2, and one of a single byte passes on
  // none.
  std::error_code write_all(std::span<const std::uint8_t> bytes) override {
    if (fs_.step("write " + name_)) {
      // A failed write may still have put part of the bytes on disk.
      (void)real_->write_all(bytes.first(bytes.size() / 2));
      return injected();
    }
    return real_->write_all(bytes);
  }
  std::error_code sync() override { return fs_.step("sync " + name_) ? injected() : real_->sync(); }
  std::error_code close() override {
    // The real file is closed even when the step fails, so a simulated failure does not keep it
    // open.
    if (fs_.step("close " + name_)) {
      (void)real_->close();
      return injected();
    }
    return real_->close();
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> real_;
  std::string name_;
};

platform::FileSystem& real() { return platform::real_file_system(); }

}  // namespace

// Clears the counter and both records, so `n` counts from the next step. After fail_at(0) a full
// run gives, through steps(), the number of failure points to try.
void FaultyFileSystem::fail_at(int n, bool crash) {
  std::lock_guard lock(mutex_);
  fail_at_ = n;
  crash_ = crash;
  steps_ = 0;
  log_.clear();
  sleeps_.clear();
}

int FaultyFileSystem::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::vector<std::string> FaultyFileSystem::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<int> FaultyFileSystem::sleeps_ms() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

bool FaultyFileSystem::step(const std::string& what) {
  std::lock_guard lock(mutex_);
  ++steps_;
  log_.push_back(what);
  // With fail_at(3), steps 1 and 2 pass, 3 fails and 4 passes again; with `crash`, 4 and later
  // fail too. The test for a positive fail_at_ keeps `crash` with 0 from failing every step.
  return fail_at_ > 0 && (steps_ == fail_at_ || (crash_ && steps_ > fail_at_));
}

std::expected<LargeBytes, std::error_code> FaultyFileSystem::read_all(const std::filesystem::path& p, std::size_t spare,
                                                                     std::size_t lead) {
  if (step("read " + p.filename().string())) return std::unexpected(injected());
  return real().read_all(p, spare, lead);
}

std::expected<std::unique_ptr<platform::WritableFile>, std::error_code> FaultyFileSystem::create(
    const std::filesystem::path& p) {
  if (step("create " + p.filename().string())) return std::unexpected(injected());
  auto f = real().create(p);
  if (!f) return std::unexpected(f.error());
  // The file keeps a reference to this object, so it must not outlive it.
  return std::make_unique<FaultyFile>(*this, std::move(*f), p.filename().string());
}

std::error_code FaultyFileSystem::remove(const std::filesystem::path& p) {
  if (step("remove " + p.filename().string())) return injected();
  return real().remove(p);
}

std::error_code FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (step("rename " + from.filename().string() + " " + to.filename().string())) return injected();
  return real().rename(from, to);
}

// Existence checks, listings and sync_dir are neither counted nor failed, even after a simulated
// crash.
bool FaultyFileSystem::exists(const std::filesystem::path& p) { return real().exists(p); }

std::expected<std::vector<std::string>, std::error_code> FaultyFileSystem::list(const std::filesystem::path& dir) {
  return real().list(dir);
}

void FaultyFileSystem::sync_dir(const std::filesystem::path& dir) { real().sync_dir(dir); }

void FaultyFileSystem::sleep(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(static_cast<int>(d.count()));
}

}  // namespace corvalen::test
