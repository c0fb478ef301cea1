// The window's thread while the page reads a file of the largest size the shell reads, with the real
// desktop shell and its web view on a private X server in this process: a timer on the GTK main
// loop notes every turn of the loop from the moment the page's request is handed over until the
// page has run the reply, and the reply arrives as Base64 text.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/asset_server.hpp"
#include "desktop/desktop_shell.hpp"
#include "platform/file_scope.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"

namespace corvalen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = platform::kMaxScopedFileBytes;

// Byte i of the file: every value, in an order that no shift of the text would keep.
unsigned char file_byte(std::size_t i) { return static_cast<unsigned char>((i * 7 + (i >> 9)) % 256); }

std::string file_bytes(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += static_cast<char>(file_byte(i));
  return out;
}

// In the page: the reply's parts are only counted and kept; the reply reports its value's length,
// head and tail on a second message channel, "probe".
constexpr const char* kReadScript = R"js(
const parts = []
window.__corvalenReplyPart = (id, piece) => { parts.push(piece) }
window.__corvalenTakeReplyParts = (id) => parts.join('')
window.__corvalenReply = (id, ok, value) => {
  const text = typeof value === 'string'
  window.webkit.messageHandlers.probe.postMessage(JSON.stringify({
    id, ok, text, parts: parts.length, length: value.length,
    head: text ? value.slice(0, 64) : null, tail: text ? value.slice(-64) : null,
  }))
}
// Once the page has shown its first frames, so that the window's own start-up work is over.
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.corvalen.postMessage(
  JSON.stringify({ id: 'large', command: 'fs|read_file', args: { path: PATH } }))))
)js";

struct Observation {
  WebKitWebView* view = nullptr;
  std::string script;
  bool requested = false;
  std::optional<Clock::time_point> handed_over, replied;
  std::vector<Clock::time_point> ticks;
  std::optional<nlohmann::json> probe;
  AppHandle* app = nullptr;
};

WebKitWebView* find_page_view() {
  WebKitWebView* view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w && !view; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(all);
  return view;
}

class WindowThread : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // An image of the app origin is a page without the application's own scripts.
    if (!assets::embedded_file("/icon.png")) GTEST_SKIP() << "the build has no front end";
    // The server ends by itself when this process, its last client, goes.
    xvfb_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-terminate"});
    auto number = xvfb_->wait_for_output("", 20s);
    ASSERT_TRUE(number) << xvfb_->stderr_text();
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"DISPLAY", ":" + *number},
             {"HOME", home_.path().string()},
             {"XDG_DATA_HOME", (home_.path() / "data").string()},
             {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
             {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
             {"GDK_BACKEND", "x11"},
             {"GSETTINGS_BACKEND", "memory"},
             {"GIO_USE_VFS", "local"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
             {"NO_AT_BRIDGE", "1"},
             {"GTK_A11Y", "none"}}) {
      env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env_.push_back(std::make_unique<test::ScopedEnv>("CORVALEN_SMOKE_SNAPSHOT", std::nullopt));
  }

  test::TempDir home_;
  std::unique_ptr<test::ChildProcess> xvfb_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

TEST_F(WindowThread, ReadingTheLargestFileLeavesTheWindowThreadFreeAndTheBytesArriveAsBase64) {
  auto folder = home_.path() / "data" / "com.vantlor.engine" / "attachments";
  std::filesystem::create_directories(folder);
  auto path = folder / "large.bin";
  {
    std::string chunk;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t at = 0; at < kFileBytes; at += chunk.size()) {
      chunk.resize(std::min<std::size_t>(1 << 20, kFileBytes - at));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(file_byte(at + i));
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  ASSERT_EQ(std::filesystem::file_size(path), kFileBytes);

  auto shell = desktop::make_desktop_shell();
  ASSERT_TRUE(shell) << "GTK could not open the display";
  Observation seen;
  seen.app = &shell->app();
  seen.script = "const PATH = " + nlohmann::json(path.string()).dump() + ";\n" + kReadScript;

  auto setup = [&]() -> std::expected<void, std::string> {
    MainWindowOptions options;
    options.url = "icon.png";
    if (auto made = shell->create_main_window(options); !made) return made;
    seen.view = find_page_view();
    if (!seen.view) return std::unexpected(std::string("no web view in the window"));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(seen.view);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    // Connected after the shell's own handler: runs once the shell has taken the message.
    g_signal_connect(content, "script-message-received::corvalen",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                       auto* s = static_cast<Observation*>(data);
                       if (!s->handed_over) s->handed_over = Clock::now();
                     }),
                     &seen);
    g_signal_connect(content, "script-message-received::probe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       auto* s = static_cast<Observation*>(data);
                       s->replied = Clock::now();
                       char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       s->probe = nlohmann::json::parse(text ? text : "null", nullptr, false);
                       g_free(text);
                       s->app->request_exit(0);
                     }),
                     &seen);
    g_signal_connect(seen.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       auto* s = static_cast<Observation*>(data);
                       if (event != WEBKIT_LOAD_FINISHED || s->requested) return;
                       s->requested = true;
                       webkit_web_view_evaluate_javascript(view, s->script.c_str(), static_cast<gssize>(s->script.size()),
                                                           nullptr, nullptr, nullptr, nullptr, nullptr);
                     }),
                     &seen);
    // Every turn of the loop that this timer gets while the request is under way is noted.
    g_timeout_add(1, [](gpointer data) -> gboolean {
      auto* s = static_cast<Observation*>(data);
      if (s->handed_over && !s->replied) s->ticks.push_back(Clock::now());
      return G_SOURCE_CONTINUE;
    }, &seen);
    // Only so that a page that never answers ends the test instead of hanging it.
    g_timeout_add_seconds(240, [](gpointer data) -> gboolean {
      static_cast<Observation*>(data)->app->request_exit(1);
      return G_SOURCE_REMOVE;
    }, &seen);
    return {};
  };
  EXPECT_EQ(shell->run(setup, [] {}), 0) << "the page never ran the reply";

  ASSERT_TRUE(seen.handed_over) << "the page's request never reached the shell";
  ASSERT_TRUE(seen.replied && seen.probe && seen.probe->is_object()) << "the page never ran the reply";
  const nlohmann::json& r = *seen.probe;
  EXPECT_EQ(r["id"], "large");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["text"], true) << "the bytes cross to the page as text, not as a list of numbers";
  EXPECT_EQ(r["length"], (kFileBytes + 2) / 3 * 4);
  EXPECT_EQ(r["head"], crypto::base64_encode(crypto::as_bytes(file_bytes(0, 48))));
  const std::size_t tail_from = kFileBytes - kFileBytes % 3 - 45;  // 15 whole groups and the last one
  EXPECT_EQ(r["tail"], crypto::base64_encode(crypto::as_bytes(file_bytes(tail_from, kFileBytes))));
  EXPECT_GT(r["parts"], 1) << "a text this long crosses in parts";

  // The loop went on turning while the file was read, encoded and written into the reply, and no
  // single turn held it for a tenth of the whole: both measured in this run, so a slower or busier
  // machine stretches them alike.
  std::vector<Clock::time_point> marks{*seen.handed_over};
  marks.insert(marks.end(), seen.ticks.begin(), seen.ticks.end());
  marks.push_back(*seen.replied);
  Clock::duration longest{};
  for (std::size_t i = 1; i < marks.size(); ++i) longest = std::max(longest, marks[i] - marks[i - 1]);
  const auto whole = *seen.replied - *seen.handed_over;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(seen.ticks.size(), 10u) << "the timer hardly ever fired in " << ms(whole) << " ms";
  EXPECT_LT(longest * 10, whole) << "one turn of the main loop held it for " << ms(longest) << " ms of the "
                                 << ms(whole) << " ms from the request to the page's reply";
}

}  // namespace
}  // namespace corvalen
