// The shell of `corvalen --serve`: no window; the page and the IPC bridge on loopback. The event
// loop is a wait for an exit request (from a signal, the activation path or a command).
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "bridge/http_bridge.hpp"
#include "shell/shell.hpp"

namespace corvalen {
namespace {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(int port) : port_(port) {
    app_.on_exit([this](int code) {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
      exit_requested_.notify_all();
    });
  }

  AppHandle& app() override { return app_; }

  std::expected<void, std::string> create_main_window(const MainWindowOptions&) override {
    bridge_ = std::make_unique<bridge::HttpBridge>(app_, bridge::BridgeOptions{port_, {}});
    if (!bridge_->start()) return std::unexpected(fmt::format("无法在 127.0.0.1:{} 上提供页面", port_));
    return {};
  }

  std::expected<void, std::string> build_tray() override { return {}; }

  int run(SetupStep setup, std::function<void()> on_exit) override {
    if (auto r = setup(); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      if (bridge_) bridge_->stop();
      return 1;
    }
    // The address is told only once the setup has managed every state the commands reach: a
    // caller that starts on it never meets a command without its state.
    if (bridge_) {
      std::printf("Corvalen serving on %s\n", bridge_->address().c_str());
      std::fflush(stdout);
    }
    int code;
    {
      std::unique_lock lock(mutex_);
      exit_requested_.wait(lock, [&] { return exit_code_.has_value(); });
      code = *exit_code_;
    }
    if (bridge_) bridge_->stop();
    on_exit();
    return code;
  }

 private:
  int port_;
  HeadlessAppHandle app_;
  std::unique_ptr<bridge::HttpBridge> bridge_;
  std::mutex mutex_;
  std::condition_variable exit_requested_;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(int port) { return std::make_unique<HeadlessShell>(port); }

}  // namespace corvalen
