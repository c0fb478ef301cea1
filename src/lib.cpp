#include "lib.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "domain/ai_throttle.hpp"
#include "commands/cloud_salt/device_id.hpp"
#include "commands/files/temp_cleanup.hpp"
#include "commands/security.hpp"
#include "domain/pool.hpp"
#include "platform/console_signals.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/single_instance.hpp"
#include "sync/polling_state.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr const char* kTarget = "corvalen::lib";

struct CommandLine {
  bool serve = false;
  int port = 0;
  bool serve_port_given = false;
};

std::expected<CommandLine, std::string> parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      cl.serve = true;
    } else if (a == "--port") {
      if (i + 1 >= argc) return std::unexpected(std::string("--port needs a number"));
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return std::unexpected(fmt::format("invalid port: {}", argv[i]));
      cl.port = static_cast<int>(p);
      cl.serve_port_given = true;
    } else if (a == "--silently") {
      // Passed by the start-at-login entry; a start at login opens the window like any other.
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", a));
    }
  }
  return cl;
}

// The setup step, in the order the rest of the program relies on: data folder, single-instance
// decision, window, nonce and listener, credential clean-up, temporary files, shared pool, data
// folders, managed states, tray.
std::expected<void, std::string> setup(Shell& shell, bool headless, const std::filesystem::path& data_dir) {
  AppHandle& app = shell.app();
  if (auto r = platform::ensure_dir(data_dir); !r) return std::unexpected(fmt::format("无法创建应用数据目录: {}", r.error()));

  // A headless process cannot ask: unless a test injects the answer, a taken port ends it.
  InstanceDecision decision;
  if (headless && !std::getenv("CORVALEN_DIALOG_ANSWER")) {
    auto primary = claim_primary_instance();
    if (!primary) {
      return std::unexpected(fmt::format("Corvalen 已在运行（127.0.0.1:{} 已被占用），本进程退出",
                                         primary_instance_port()));
    }
    decision = std::move(*primary);
  } else {
    decision = decide_instance(app, data_dir);
  }
  if (decision.kind == InstanceDecision::Kind::Activated) {
    app.request_exit(0);
    return {};
  }

  MainWindowOptions window = decision.kind == InstanceDecision::Kind::NewInstance
                                 ? new_instance_window(data_dir, decision.slot)
                                 : MainWindowOptions{};
  if (auto r = shell.create_main_window(window); !r) return r;

  if (decision.kind == InstanceDecision::Kind::Primary && decision.listener) {
    auto nonce = write_instance_nonce(data_dir);
    start_single_instance_listener(app, std::move(*decision.listener), nonce);
  } else if (decision.listener) {
    // A new instance keeps its slot's port bound for its whole life to reserve the profile folder.
    (void)decision.listener->release();
  }

  cleanup_deprecated_credentials();

  // Before any command can run: a login or an import must not meet the clean-up midway.
  temp_file_cleanup_task(data_dir);

  log::info(kTarget, "[DB 初始化] 创建空的共享连接池（等待用户登录）");
  auto shared_pool = std::make_shared<SharedPool>();

  struct Folder {
    const char* rel;
    const char* name;
  };
  static constexpr Folder kFolders[] = {{"attachments", "attachments"},
                                        {"attachments/thumbnails", "thumbnails"},
                                        {"avatars/members", "avatars/members"},
                                        {"avatars/matchmakers", "avatars/matchmakers"}};
  for (const auto& f : kFolders) {
    if (auto r = platform::ensure_dir(data_dir / f.rel); !r) {
      return std::unexpected(fmt::format("无法创建 {} 目录: {}", f.name, r.error()));
    }
  }

  app.shared_pool = std::move(shared_pool);
  app.throttle = std::make_shared<AiThrottle>();
  app.polling_state = std::make_shared<PollingState>();

  log::info(kTarget, "[API Server] 已禁用（账号级数据库架构）");
  log::info(kTarget, "应用数据目录已就绪: {}", data_dir.string());
  log::info(kTarget, "附件目录已就绪: {}", (data_dir / "attachments").string());

  return shell.build_tray();
}

// How far the shell's run has come, for the signal thread that waits on it before it takes over:
// the exit sequence has begun (the loop reached its exit event), and the run has returned.
class RunEnded {
 public:
  void exit_started() { mark(started_); }
  void set() { mark(ended_); }
  // Waits up to `to_start` for the exit sequence to begin and then up to `to_end` for the run to
  // return; false when either wait ran out.
  bool wait_for(std::chrono::seconds to_start, std::chrono::seconds to_end) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, to_start, [&] { return started_ || ended_; })) return false;
    return changed_.wait_for(lock, to_end, [&] { return ended_; });
  }

 private:
  void mark(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

int run(int argc, char** argv, DesktopShellFactory desktop) {
  // Before any thread exists, so that only the signal thread ever receives them.
  platform::block_termination_signals();

  auto cl = parse_command_line(argc, argv);
  if (!cl) {
    std::fprintf(stderr, "corvalen: %s\nusage: corvalen [--serve [--port N]] [--silently]\n", cl.error().c_str());
    return 2;
  }
  auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", data_dir.error().c_str());
    return 1;
  }
  if (auto logs = platform::app_log_dir()) log::init(*logs);
  hand_device_id_to_key_custody();

  std::unique_ptr<Shell> shell;
  bool headless = cl->serve || !desktop;
  if (!headless) {
    shell = desktop();
    if (!shell) {
      log::warn(kTarget, "无法打开图形界面，改为在本机回环地址上提供页面（--serve）");
      headless = true;
    }
  }
  if (headless) shell = make_headless_shell(cl->port);

  AppHandle& app = shell->app();
  RunEnded run_ended;
  platform::start_signal_thread([&app, &run_ended](int sig) {
    app.request_exit(0);
    // If the loop does not get to its exit event in time, or the exit sequence overruns its own
    // bounds, seal from here (unless the shell's thread has begun the sealing: a killed sealing
    // leaves the plain files, which the next login opens) and end the process by the signal's own
    // action.
    if (run_ended.wait_for(std::chrono::seconds(15), kExitSequenceLimit)) return;
    encrypt_database_on_exit();
    platform::end_process_by_signal(sig);
  });

  const auto dir = *data_dir;
  const int code = shell->run([&] { return setup(*shell, headless, dir); }, [&] {
    run_ended.exit_started();
    on_run_event_exit(app, dir);
  });
  // Nothing of the program may run on when the statics go: the threads that reach the window's
  // handle stop first, then every owned task and the worker pool.
  run_ended.set();
  platform::stop_signal_thread();
  stop_single_instance_listener();
  runtime::shut_down_background_work();
  return code;
}

}  // namespace corvalen
