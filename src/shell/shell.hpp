// The host of the core: either the GTK desktop window (src/desktop/, only in the corvalen
// executable) or the headless loopback bridge. `run` in lib.cpp drives either through this
// interface: the shell calls `setup` once its loop is ready and `on_exit` at the final exit event.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/app_handle.hpp"

namespace corvalen {

struct MainWindowOptions {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "砚澄AI智能匹配系统 - Corvalen";
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 640;
  // A new instance's own web-view data folder; none: the default profile.
  std::optional<std::filesystem::path> profile_dir;
  // The script run before the page's own code at every load; none for the primary instance.
  std::optional<std::string> init_script;
};

using SetupStep = std::function<std::expected<void, std::string>()>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual AppHandle& app() = 0;
  // Creates the window "main" (desktop) or starts serving the page (headless).
  virtual std::expected<void, std::string> create_main_window(const MainWindowOptions& options) = 0;
  // Builds the tray with its two entries; a shell without an icon logs the warning and succeeds.
  virtual std::expected<void, std::string> build_tray() = 0;
  // Runs the event loop on the calling thread: `setup` once when ready (its failure ends the
  // process), `on_exit` once at the final exit event. Returns the exit code.
  virtual int run(SetupStep setup, std::function<void()> on_exit) = 0;
};

// The headless shell of `corvalen --serve [--port N]`.
std::unique_ptr<Shell> make_headless_shell(int port);

}  // namespace corvalen
