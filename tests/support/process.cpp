#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace corvalen::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
  // A folder no process had before, and both files made here, empty, before the fork: the caller
  // reads the output from the moment this returns, often before the child has run at all. A name
  // made of this process's id could be an earlier process's with the same id, ended without its
  // destructors (a crash, a timeout's kill), whose files still hold that process's output: its
  // "listening on" line with a port nobody serves any more.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvalen-child-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot make a folder for a child's output: " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
  out_ = dir_ / "stdout";
  err_ = dir_ / "stderr";
  const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot make a child's output files: " << std::strerror(errno);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return;
  }

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v.empty()) merged.erase(k); else merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

  // A test program killed by ctest's timeout (or by hand) never runs the destructor, and its
  // servers would go on holding ports and CPU. The kernel ends the child with its parent, but it
  // ties that to the thread that forked: only children started on the main thread get it.
  const pid_t parent = ::getpid();
  const bool on_main_thread = ::gettid() == parent;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (on_main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the call above
    }
    // The child must not inherit blocked signals from a test that blocked them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out, 1);  // the copies do not close on exec
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ChildProcess::stdout_text() const { return read_file(out_); }
std::string ChildProcess::stderr_text() const { return read_file(err_); }

std::optional<std::string> ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  std::optional<std::string> line;
  eventually(
      [&] {
        std::string text = stdout_text();
        auto pos = text.find(needle);
        if (pos != std::string::npos) {
          auto start = text.rfind('\n', pos);
          start = start == std::string::npos ? 0 : start + 1;
          auto end = text.find('\n', pos);
          if (end != std::string::npos) line = text.substr(start, end - start);
        }
        return line.has_value() || !running();
      },
      timeout);
  return line;
}

std::optional<std::string> ChildProcess::wait_for_ready_line(const std::string& needle) {
  return wait_for_output(needle, kStartCeiling);
}

std::string ChildProcess::end_report() {
  std::string err = stderr_text();
  if (err.size() > 8000) err = "…" + err.substr(err.size() - 8000);
  const std::string state = running() ? "still running after " + std::to_string(kStartCeiling.count()) + " min"
                                      : "ended with status " + std::to_string(status_.value_or(-1));
  return state + "; its standard error: " + err;
}

bool ChildProcess::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually(
      [&] { return stdout_text().find(needle) != std::string::npos || stderr_text().find(needle) != std::string::npos; },
      timeout);
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

namespace {

int threads_of(const std::string& status_file) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

int ChildProcess::threads() const { return threads_of("/proc/" + std::to_string(pid_) + "/status"); }

int own_threads() { return threads_of("/proc/self/status"); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!eventually([&] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

HeldPort::HeldPort() : HeldPort(0) {}

HeldPort::HeldPort(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot hold a loopback port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvalen::test
