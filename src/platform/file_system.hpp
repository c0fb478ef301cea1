// The file operations that the sealing of databases and the writing of key files rely on, behind
// one interface: reading a whole file, creating and writing a file to disk step by step, removing,
// renaming, and the sleeps between retries. real_file_system() is the Linux implementation; tests
// wrap it to fail any single step. Implementations are thread-safe. Failures are the system's
// error codes; error_text() gives the text callers put into their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/large_buffer.hpp"

namespace corvalen::platform {

// A file opened for writing. Each call is one step that can fail on its own.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all bytes (retrying short and interrupted writes).
  virtual std::error_code write_all(std::span<const std::uint8_t> bytes) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual std::error_code sync() = 0;
  // Closes the file; the handle may not be used afterwards.
  virtual std::error_code close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file, in a buffer with room for `spare` more bytes (so that it can grow in place),
  // preceded by `lead` bytes left as they are (room for a header written before the content).
  virtual std::expected<LargeBytes, std::error_code> read_all(const std::filesystem::path& p, std::size_t spare = 0,
                                                              std::size_t lead = 0) = 0;
  // Creates the file, or truncates an existing one, for writing (mode 0600).
  virtual std::expected<std::unique_ptr<WritableFile>, std::error_code> create(const std::filesystem::path& p) = 0;
  virtual std::error_code remove(const std::filesystem::path& p) = 0;
  // Moves `from` onto `to`, replacing `to`.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool exists(const std::filesystem::path& p) = 0;
  // Names of the entries of a folder; an error when it cannot be listed.
  virtual std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& dir) = 0;
  // Flushes a folder's entries (a rename inside it) to the disk; best effort.
  virtual void sync_dir(const std::filesystem::path& dir) = 0;
  // Blocks the calling thread (the pauses between retries).
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The process's real file system.
FileSystem& real_file_system();

// A file written piece by piece that takes the place of `target` only once it is complete: the
// pieces go into a fresh temporary file beside it, ".{target name}.{pid}-{n}.tmp", which commit()
// syncs and renames over `target` (syncing the folder too). A replacement that is dropped before
// its commit, or whose commit fails, removes its temporary file, and `target` keeps what it held.
// A process killed midway leaves its temporary file behind; every commit of a later replacement
// of the same target clears those (clear_replacement_leftovers). One thread at a time.
class FileReplacement {
 public:
  static std::expected<FileReplacement, std::error_code> begin(FileSystem& fs, const std::filesystem::path& target);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  std::error_code write(std::span<const std::uint8_t> bytes);
  // Sync, close, rename over the target; the first step's error (the temporary file then removed).
  std::error_code commit();

 private:
  FileReplacement(FileSystem& fs, std::filesystem::path target, std::filesystem::path temporary,
                  std::unique_ptr<WritableFile> file);
  void abandon();

  FileSystem* fs_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::unique_ptr<WritableFile> file_;
  std::error_code failed_;
};

// Writes `bytes` as the file `target` without ever leaving a partial one there (a FileReplacement
// written in one piece); the failing step's error.
std::error_code replace_file(FileSystem& fs, const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Removes the temporary files that replacements of `target` left beside it when their process
// ended midway: names of the form ".{target name}.{pid}-{n}.tmp" whose pid is no running process,
// or is this process with no replacement of that name under way. Nothing else is touched, and
// a failure only leaves a file for the next time.
void clear_replacement_leftovers(FileSystem& fs, const std::filesystem::path& target);

// The name of a temporary file of this process standing for `name` in `dir`,
// ".{name}.{pid}-{n}.tmp" (the form FileReplacement uses), noted as under way until end_temporary:
// for a file that is written in one place and moved to another once its work is done.
std::filesystem::path begin_temporary(const std::filesystem::path& dir, std::string_view name);
void end_temporary(const std::filesystem::path& temporary);

// The entries of `dir` named as begin_temporary names them whose process is no longer running, or
// that are this process's with no work on them under way, each with the name it stood for.
struct StaleTemporary {
  std::filesystem::path path;
  std::string name;
};
std::vector<StaleTemporary> stale_temporaries(FileSystem& fs, const std::filesystem::path& dir);

// Removes from `dir` every entry stale_temporaries lists; nothing else. Returns how many went; a
// failure only leaves a file for the next time.
std::size_t clear_stale_temporaries(FileSystem& fs, const std::filesystem::path& dir);

// The operating system's text for an error code, as shown inside messages.
std::string error_text(std::error_code ec);

}  // namespace corvalen::platform
