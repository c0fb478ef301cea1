// The default window icon and the tray: an Ayatana AppIndicator with the entries "显示主界面"
// (id "show") and "完全退出" (id "quit"). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvalen::desktop {

// The 32 x 32 application icon drawn from the embedded "/icon.png"; null when the build has none.
// The caller owns the reference.
GdkPixbuf* default_window_icon();

// Builds the tray with `icon`, writing it as "icons/com.vantlor.engine.png" under `data_dir` for the
// tray host to read. `on_menu` receives the id of the chosen entry. Lives for the process.
std::expected<void, std::string> build_app_indicator(GdkPixbuf* icon, const std::filesystem::path& data_dir,
                                                     std::function<void(std::string_view id)> on_menu);

}  // namespace corvalen::desktop
