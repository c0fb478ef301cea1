/*
 * Decodes the embedded application icon and puts up the tray indicator with its menu.
 * default_window_icon yields a small pixbuf, and build_app_indicator takes a pixbuf, saves it to
 * disk and points the indicator at the saved file by name. A menu click travels from the GTK item
 * through the id attached to it into the caller's `on_menu` callback. The icon has to be on disk
 * before the indicator is created.
 */
#include "desktop/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "assets/asset_server.hpp"
#include "platform/paths.hpp"

namespace corvalen::desktop {
namespace {

constexpr int kIconSize = 32;
constexpr const char* kTooltip = "Corvalen - 砚澄AI智能匹配系统";

struct MenuEntry {
  const char* id;
  const char* text;
};
// The ids are string literals and live as long as the process, which lets the menu items keep bare
// pointers to them.
constexpr MenuEntry kMenu[] = {{"show", "显示主界面"}, {"quit", "完全退出"}};

}  // namespace

GdkPixbuf* default_window_icon() {
  auto png = assets::embedded_file("/icon.png");
  if (!png || png->empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  // Closing the loader finishes the decoding, so the image counts as good only if both the write
  // and the close succeed.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* icon = nullptr;
  if (GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    // The loader owns `full`. Taking a reference in one case and making a new pixbuf in the other
    // leaves exactly one reference to drop below.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(full) ? GDK_PIXBUF(g_object_ref(full)) : gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0);
    // Scales to a square whatever the source shape, so a 64 x 48 image comes out as 32 x 32. The
    // result is a separate pixbuf and survives the release of the loader.
    icon = gdk_pixbuf_scale_simple(rgba, kIconSize, kIconSize, GDK_INTERP_HYPER);
    g_object_unref(rgba);
  } else {
    // Reached when decoding failed, possibly before the close above ran; closing a loader that is
    // already closed does no harm.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

std::expected<void, std::string> build_app_indicator(GdkPixbuf* icon, const std::filesystem::path& data_dir,
                                                     std::function<void(std::string_view id)> on_menu) {
  GtkWidget* menu = gtk_menu_new();
  auto* handler = new std::function<void(std::string_view)>(std::move(on_menu));  // lives for the process
  for (const auto& entry : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    // Only the pointer is stored, with no copy and no destroy function. The key must match the one
    // read in the handler below.
    g_object_set_data(G_OBJECT(item), "corvalen-menu-id", const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvalen-menu-id"));
                       (*static_cast<std::function<void(std::string_view)>*>(data))(id);
                     }),
                     handler);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // Menu items start hidden in GTK and would be missing from the tray menu without this.
  gtk_widget_show_all(menu);

  // The tray host reads the icon by name from a theme path, so it is written out as a file.
  std::filesystem::path icon_dir = data_dir / "icons";
  if (auto r = platform::ensure_dir(icon_dir); !r) return std::unexpected(r.error());
  // The file name without ".png" must equal the icon name given to app_indicator_new_with_path,
  // because the lookup goes by that name. An existing file is overwritten.
  std::string icon_file = (icon_dir / (std::string(platform::kAppIdentifier) + ".png")).string();
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, icon_file.c_str(), "png", &error, nullptr)) {
    std::string message = error ? error->message : "gdk_pixbuf_save failed";
    g_clear_error(&error);
    return std::unexpected("无法写入托盘图标: " + message);
  }

  AppIndicator* indicator = app_indicator_new_with_path(platform::kAppIdentifier, platform::kAppIdentifier,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.string().c_str());
  if (!indicator) return std::unexpected(std::string("无法创建托盘图标"));
  app_indicator_set_title(indicator, kTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A new indicator is passive, meaning hidden, until its status is set; this comes last, once
  // title and menu are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace corvalen::desktop
