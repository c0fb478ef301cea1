// Child processes for integration tests: start a built program with its own environment, read
// its output lines, signal it, and wait for its exit code. The child is killed when the handle ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::test {

// The ceiling of ChildProcess::wait_for_ready_line: a guard against a start that hangs, not a bound
// on how long a start may take.
inline constexpr std::chrono::minutes kStartCeiling{5};

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries are added to (or, with an empty value, removed
  // from) this process's environment. Standard output and error go to files in a temp folder.
  ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
               std::map<std::string, std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line of standard output contains `needle`; returns that line.
  std::optional<std::string> wait_for_output(const std::string& needle,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until a line of standard output contains `needle` or the process ends, for a program
  // that prints such a line once it is ready; returns that line. A cold start under the
  // sanitizers on a loaded machine can take minutes, so the wait has no bound of its own but
  // kStartCeiling, which only keeps a hung start from holding the test until ctest's limit.
  std::optional<std::string> wait_for_ready_line(const std::string& needle);
  // Why no such line came, for a failure message: the exit status, or that the process still runs,
  // and the end of its standard error.
  std::string end_report();
  // Waits until standard output or error contains `needle` anywhere.
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stdout_text() const;
  std::string stderr_text() const;

  void signal(int sig);
  // The exit code (128 + signal when killed by one); none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  int pid() const { return pid_; }
  // How many threads the process has now (its /proc status); -1 when that cannot be read.
  int threads() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_, dir_;
};

// How many threads this test program has now (its /proc status); -1 when that cannot be read.
int own_threads();

// A TCP port on 127.0.0.1 that the system chose and this handle keeps bound, without listening,
// for as long as it lives (SO_REUSEADDR and SO_REUSEPORT). A connection to it is refused; the
// system hands it to no other socket that asks for a free port; and a process under test that
// binds it with SO_REUSEADDR (the single-instance guard) or SO_REUSEPORT (httplib's servers, the
// stand-in's among them) may still listen on it, also after an earlier listener ended.
// For a process that must be given its port beforehand; one that can bind port 0 and report its
// port should do that instead.
class HeldPort {
 public:
  HeldPort();
  // Holds `port` itself (one a process under test listened on and will listen on again).
  explicit HeldPort(int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvalen::test
