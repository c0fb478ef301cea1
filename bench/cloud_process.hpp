// A corvalen-cloud process for the benchmarks that talk to the stand-in over loopback: started on a
// free port with its request log silenced, its CLI run against the same state, killed at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "paired_timing.hpp"

namespace bench_cloud {

namespace fs = std::filesystem;
using bench_timing::die;

// Forks `binary` with `args` and its standard output piped to us (standard error to /dev/null
// when `quiet`), `before_exec` run in the child first; returns the text after `marker` on the first
// output line that holds it, with the line end dropped. The rest of the output is drained on a
// thread of its own, so the child never blocks on a full pipe.
inline std::string start_process(pid_t& pid, const fs::path& binary, const std::vector<std::string>& args,
                                 const std::function<void()>& before_exec, const std::string& marker, bool quiet) {
  int out[2];
  if (pipe(out) != 0) die("pipe failed");
  pid = fork();
  if (pid == 0) {
    before_exec();
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    if (FILE* null = quiet ? fopen("/dev/null", "w") : nullptr) dup2(fileno(null), STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char buffer[512];
  std::string found;
  while (found.empty() && fgets(buffer, sizeof buffer, lines)) {
    std::string line(buffer);
    if (auto at = line.find(marker); at != std::string::npos) {
      found = line.substr(at + marker.size());
      while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
    }
  }
  std::thread([lines] {
    char sink[4096];
    while (fgets(sink, sizeof sink, lines)) {
    }
    fclose(lines);
  }).detach();
  return found;
}

// corvalen-cloud serving from `data` on a free loopback port; killed when this ends.
class Cloud {
 public:
  Cloud(fs::path binary, fs::path data) : binary_(std::move(binary)), data_(std::move(data)) {
    // Its request log goes to standard error, which is silenced.
    url_ = start_process(pid_, binary_, {"serve", "--data", data_.string(), "--port", "0"}, [] {},
                         "corvalen-cloud listening on ", true);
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
