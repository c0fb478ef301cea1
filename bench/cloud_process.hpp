// A corvalen-cloud process for the benchmarks that talk to the stand-in over loopback: started on a
// free port with its request log silenced, its CLI run against the same state, killed at the end;
// and a `corvalen --serve` pointed at it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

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

// `corvalen --serve` next to this benchmark, with its own folders under `home`, pointed at
// `cloud_url` and with the bridge token `token`; its port (the process is the caller's to end).
inline int start_serve(pid_t& pid, const fs::path& home, const std::string& cloud_url, const std::string& token,
                       bool quiet) {
  const fs::path binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvalen";
  const std::string address = start_process(
      pid, binary, {"--serve", "--port", "0"},
      [&] {
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("CORVALEN_CREDENTIAL_STORE", "file", 1);
        setenv("CLOUD_PROXY_URL", cloud_url.c_str(), 1);
        setenv("SYNC_JWT_TOKEN", "", 1);
        setenv("CORVALEN_BRIDGE_TOKEN", token.c_str(), 1);
        setenv("CORVALEN_INSTANCE_PORT", "0", 1);  // claims no single-instance port
      },
      "Corvalen serving on http://127.0.0.1:", quiet);
  if (address.empty()) die("corvalen --serve did not start");
  return std::stoi(address.substr(0, address.find('/')));
}

// `corvalen --serve` (the one next to this benchmark in the build folder) with its folders under
// `home`, pointed at the cloud at `cloud_url` and answering the bridge token `token`; killed when
// this ends.
class ServedCore {
 public:
  ServedCore(const fs::path& home, const std::string& cloud_url, const std::string& token) {
    port_ = start_serve(pid_, home, cloud_url, token, false);
  }
  ~ServedCore() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServedCore(const ServedCore&) = delete;
  ServedCore& operator=(const ServedCore&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The resident size in MB, from /proc.
  double resident_mb() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
  int threads() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Signs `corvalen --serve` at `port` (answering the bridge token `bridge_token`) in as the
// administrator of a new tenant of `cloud`, its account database opened; the administrator's id.
inline std::int64_t sign_in_new_admin(const Cloud& cloud, int port, const std::string& bridge_token) {
  auto tenant = nlohmann::json::parse(cloud.cli("tenant create --admin 王管理"));
  const std::string token = tenant["admin"]["token"];
  const std::int64_t me = tenant["admin"]["matcherDbId"];
  httplib::Client setup("127.0.0.1", port);
  setup.set_read_timeout(60, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + bridge_token}};
  for (const auto& [command, args] : {std::pair{"set_auth_token", nlohmann::json{{"token", token}, {"matcherDbId", me}}},
                                      std::pair{"init_user_db", nlohmann::json{{"userId", me}}}}) {
    auto r = setup.Post(fmt::format("/ipc/{}", command), auth, args.dump(), "application/json");
    if (!r || r->status != 200) die(fmt::format("{}: {}", command, r ? r->body : httplib::to_string(r.error())));
  }
  return me;
}

// The corvalen-cloud next to this benchmark in the build folder.
inline fs::path cloud_binary() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvalen-cloud";
}

}  // namespace bench_cloud
