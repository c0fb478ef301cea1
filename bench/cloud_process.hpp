// A corvalen-cloud process for the benchmarks that talk to the stand-in over loopback: started on a
// free port with its request log silenced, its CLI run against the same state, killed at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "paired_timing.hpp"

namespace bench_cloud {

namespace fs = std::filesystem;
using bench_timing::die;

// corvalen-cloud serving from `data` on a free loopback port; killed when this ends.
class Cloud {
 public:
  Cloud(fs::path binary, fs::path data) : binary_(std::move(binary)), data_(std::move(data)) {
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      if (FILE* quiet = fopen("/dev/null", "w")) dup2(fileno(quiet), STDERR_FILENO);  // its request log
      execl(binary_.c_str(), binary_.c_str(), "serve", "--data", data_.c_str(), "--port", "0", nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char buffer[512];
    const std::string prefix = "corvalen-cloud listening on ";
    while (fgets(buffer, sizeof buffer, lines)) {
      std::string line(buffer);
      if (auto at = line.find(prefix); at != std::string::npos) {
        url_ = line.substr(at + prefix.size());
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        break;
      }
    }
    if (url_.empty()) die("corvalen-cloud did not start");
  }
  ~Cloud() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

  // One CLI command against the same state; its standard output.
  std::string cli(const std::string& args) const {
    std::string command = fmt::format("'{}' {} --data '{}'", binary_.string(), args, data_.string());
    FILE* p = popen(command.c_str(), "r");
    if (!p) die("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    if (pclose(p) != 0) die("corvalen-cloud " + args + " failed");
    return out;
  }

 private:
  fs::path binary_, data_;
  pid_t pid_ = -1;
  std::string url_;
};

// The corvalen-cloud next to this benchmark in the build folder.
inline fs::path cloud_binary() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvalen-cloud";
}

}  // namespace bench_cloud
