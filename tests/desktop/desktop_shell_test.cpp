// The real corvalen window on a private X server: the page loads from the app scheme and its own
// start-up calls reach the core through the WebKit channel and come back to the page; a second
// copy activates the window or runs with its own profile; the final exit runs the exit sequence.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "assets/asset_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
// first_delivered_reply cuts the line right after this text, so the trailing space belongs to it;
// what follows is the command and its outcome, such as the " ok=" part.
constexpr const char* kReplyLine = "[Smoke] reply delivered to the page: ";

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// The size from the IHDR chunk, or none when the file is not a PNG.
std::optional<PngSize> png_size(const std::filesystem::path& file) {
  std::string bytes = test::read_file(file);
  // The 24 bytes are the 8-byte signature, the 4-byte chunk length, the type "IHDR" at 12, the
  // width at 16 and the height at 20. The size check has to come first, because be32(20) reads up
  // to index 23 unchecked.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // PNG stores its numbers with the highest byte first. Each char goes through unsigned char
  // before it is widened, otherwise a byte of 0x80 or more could sign-extend and spoil the bits
  // above it. The bytes 00 00 05 00 give 5 << 8 = 1280.
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  return PngSize{be32(16), be32(20)};
}

// The command whose reply reached the page's reply function first, from the process's smoke
// line. Which command the page calls first, and whether it succeeds, is the page's business: any
// reply that came back through the channel proves the round trip.
std::optional<std::string> first_delivered_reply(test::ChildProcess& p) {
  // The minute covers the start of the whole program, web view included, since callers come here
  // soon after start(). The find below has no check of its own: it relies on the returned line
  // containing the text waited for.
  auto line = p.wait_for_output(kReplyLine, 60s);
  if (!line) return std::nullopt;
  return line->substr(line->find(kReplyLine) + std::string_view(kReplyLine).size());
}

// Each test gets a fixture of its own, and so its own X server, home folder and instance port.
// Processes a test starts are locals of its body, so they are gone before TearDown stops the X
// server they draw on.
class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, or a failed ASSERT below, keeps the test body from running, but TearDown still
    // runs. That is why TearDown checks xvfb for null.
    if (!std::filesystem::exists(kXvfb)) GTEST_SKIP() << "Xvfb is not installed";
    // With -displayfd 1 the server picks a free display number itself and writes it to stdout once
    // it accepts connections. That avoids a clash with other X servers and serves as the ready
    // signal. The screen is larger than the 1280x800 window, so the window fits on it whole.
    xvfb = std::make_unique<test::ChildProcess>(
        kXvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
    // The empty text sets no condition on the line, as the number is all that is expected on
    // stdout. With "99" the display becomes ":99".
    auto number = xvfb->wait_for_output("", 20s);
    ASSERT_TRUE(number) << xvfb->stderr_text();
    display = ":" + *number;
    // This has to agree with the XDG_DATA_HOME that start() passes. The folder is not created
    // here, so a test that puts files in it before the program runs creates it first.
    data = home.path() / "data" / "com.vantlor.engine";
    // The pictures go beside the binary and not into the temporary home, so a file from an earlier
    // run can still be there.
    shots = test::binary_dir() / "screenshots";
    std::filesystem::create_directories(shots);
  }
  void TearDown() override {
    if (xvfb && xvfb->running()) {
      xvfb->signal(SIGTERM);
      xvfb->wait(10s);
    }
  }

  // Starts one copy of the program and returns without waiting for it to be ready; the caller owns
  // the process and waits for a log line. Copies started in the same test share home folder,
  // display and instance port, which is how a second copy meets the first.
  std::unique_ptr<test::ChildProcess> start(std::map<std::string, std::string> extra = {},
                                            std::vector<std::string> args = {}) {
    std::map<std::string, std::string> env{{"DISPLAY", display},
                                           {"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home.path() / "data").string()},
                                           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                           {"CORVALEN_INSTANCE_PORT", std::to_string(instance_port.port())},
                                           {"CORVALEN_DIALOG_ANSWER", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           // No session bus and no accessibility bus: nothing that
                                           // would outlive the test's X server.
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"GTK_A11Y", "none"}};
    // The extra values go in last so that they replace the defaults: {"DISPLAY", ""} blanks the
    // display set above, and "accept" replaces the empty dialog answer.
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<test::ChildProcess>(test::binary_dir() / "corvalen", std::move(args), env);
  }

  // Declared first and therefore destroyed last, after the X server's process object.
  test::TempDir home;
  std::unique_ptr<test::ChildProcess> xvfb;
  std::string display;
  // The guard's port: held for the whole test, so that a second copy finds it taken by the first.
  test::HeldPort instance_port;
  std::filesystem::path data, shots;
};

TEST_F(DesktopShell, PageCallsRoundTripThroughTheWindowAndExitRunsTheExitSequence) {
  auto shot = shots / "desktop-smoke.png";
  // A picture left from an earlier run would satisfy the size check below even if this run saved
  // nothing. Removing a file that does not exist is not an error.
  std::filesystem::remove(shot);
  auto primary = start({{"CORVALEN_SMOKE_SNAPSHOT", shot.string()}});

  auto reply = first_delivered_reply(*primary);
  ASSERT_TRUE(reply) << primary->stdout_text() << primary->stderr_text();
  EXPECT_NE(reply->find(" ok="), std::string::npos) << *reply;
  // The file is measured after this line appears, because before it the picture may be absent or
  // half written.
  ASSERT_TRUE(primary->wait_for_text("[Smoke] snapshot saved", 30s)) << primary->stderr_text();
  auto size = png_size(shot);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1280u);
  EXPECT_EQ(size->height, 800u);

  // The nonce has to be seen while the program runs; otherwise its absence at the end would also
  // fit a program that never wrote one.
  ASSERT_TRUE(std::filesystem::exists(data / ".instance_nonce"));
  // A build without the embedded icon has nothing to make a tray icon from, so there the log line
  // about skipping the tray is expected instead of the file.
  if (assets::embedded_file("/icon.png")) {
    auto icon = png_size(data / "icons" / "com.vantlor.engine.png");
    ASSERT_TRUE(icon) << "the tray icon file";
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
  } else {
    EXPECT_TRUE(primary->wait_for_text("default_window_icon 未设置，跳过托盘图标", 1s));
  }

  // "激活已有窗口" in a second copy: the request crosses to the window's main loop.
  auto activating = start({{"CORVALEN_DIALOG_ANSWER", "accept"}});
  // The second copy must end by itself with status 0, while the primary keeps running to receive
  // the request.
  EXPECT_EQ(activating->wait(30s), 0);
  EXPECT_TRUE(primary->wait_for_text("[单实例] 激活窗口 main", 10s));

  // Status 0 shows that SIGTERM was handled and led to an orderly exit rather than death by the
  // signal. The nonce is checked after the wait, since its removal is part of that exit.
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(data / ".instance_nonce")) << "the exit sequence removes the nonce";
}

TEST_F(DesktopShell, NewInstanceRunsItsPageInItsOwnProfileFolder) {
  auto primary = start();
  // The primary has to be well into its start before the second copy begins, or the two could race
  // for the role of primary and the nonce check at the end would mean something else.
  ASSERT_TRUE(primary->wait_for_text("附件目录已就绪", 60s)) << primary->stderr_text();

  auto second = start({{"CORVALEN_DIALOG_ANSWER", "cancel"},
                       {"CORVALEN_SMOKE_SNAPSHOT", (shots / "desktop-new-instance.png").string()}});
  // Its slot is the first free port after the primary's: most likely slot 1, but a port of the
  // eight may be taken by anything else on the machine.
  constexpr std::string_view kSlotLine = "新实例使用独立的 WebView2 数据目录: ";
  auto slot_line = second->wait_for_output(std::string(kSlotLine), 60s);
  ASSERT_TRUE(slot_line) << second->stdout_text() << second->stderr_text();
  auto from = slot_line->find(kSlotLine) + kSlotLine.size();
  // The path stands between the prefix and the full-width bracket: from "...目录:
  // /h/webview2-profile-N（..." it takes "/h/webview2-profile-N". Without a bracket the count is
  // still huge and substr takes the rest of the line.
  std::filesystem::path profile = slot_line->substr(from, slot_line->find("（", from) - from);
  EXPECT_EQ(profile.parent_path(), data);
  EXPECT_TRUE(profile.filename().string().starts_with("webview2-profile-")) << profile;
  auto reply = first_delivered_reply(*second);
  ASSERT_TRUE(reply) << second->stdout_text() << second->stderr_text();
  // Checked after the first reply, when the web view is surely up. Either folder is enough, as the
  // test does not settle which one the web view creates first.
  EXPECT_TRUE(std::filesystem::is_directory(profile / "data") || std::filesystem::is_directory(profile / "cache"))
      << "the web view keeps its data under the slot's folder";

  // The second copy has to leave first, while the primary still runs: after the primary's exit the
  // nonce would be gone whoever removed it. SIGINT is used here so that this signal's orderly exit
  // is covered as well as SIGTERM's.
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(30s), 0);
  EXPECT_TRUE(std::filesystem::exists(data / ".instance_nonce")) << "only the primary removes the nonce";
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
}

// The script wraps the page's reply function and takes just the reply with its own id; other
// replies go on to the page's function, so the page's start-up calls still complete.
constexpr const char* kVisibleScript = R"js(
return await new Promise((resolve) => {
  const previous = window.__corvalenReply
  window.__corvalenReply = (i, ok, value) => (i === 'visible' ? resolve(value) : previous(i, ok, value))
  window.webkit.messageHandlers.corvalen.postMessage(JSON.stringify({ id: 'visible', command: 'window|is_visible' }))
})
)js";

// The flag is the one the autostart entry passes, as the scope test checks in the desktop file.
// The window is expected to report itself visible despite it.
TEST_F(DesktopShell, AStartAtLoginShowsTheWindowLikeAnyOther) {
  auto script = home.path() / "visible.js";
  test::write_file(script, kVisibleScript);
  auto primary = start({{"CORVALEN_SMOKE_SNAPSHOT", (shots / "desktop-silently.png").string()},
                        {"CORVALEN_SMOKE_SCRIPT", script.string()}},
                       {"--silently"});
  auto line = primary->wait_for_output("[Smoke] script result: ", 60s);
  ASSERT_TRUE(line) << primary->stdout_text() << primary->stderr_text();
  // The 8 is the length of "result: ". The result is printed as JSON, so a boolean is compared as
  // the text true.
  EXPECT_EQ(line->substr(line->find("result: ") + 8), "true");
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
}

// `call` of the page scripts: one request on the window's channel, resolved with {ok, value}.
constexpr const char* kPageCall = R"js(
// With `argsText` the arguments go as that JSON text, as JSON.stringify would never write them.
const call = (command, args = {}, argsText) => new Promise((resolve) => {
  const id = 'smoke-' + command + Math.random()
  const previous = window.__corvalenReply
  window.__corvalenReply = (i, ok, value) => {
    if (i !== id) return previous(i, ok, value)
    window.__corvalenReply = previous
    resolve({ ok, value })
  }
  const message = argsText === undefined ? JSON.stringify({ id, command, args })
    : '{"id":' + JSON.stringify(id) + ',"command":' + JSON.stringify(command) + ',"args":' + argsText + '}'
  window.webkit.messageHandlers.corvalen.postMessage(message)
})
)js";

// Calls the page makes on the shell itself, run from inside the page in the real window.
constexpr const char* kShellCallsScript = R"js(
const image = (src) => new Promise((resolve) => {
  const img = new Image()
  img.onload = () => resolve(img.naturalWidth)
  img.onerror = () => resolve(-1)
  img.src = src
})
const asset = (path) => 'asset://localhost/' + encodeURIComponent(path).replace(/%2F/g, '/')
const closeEvents = []
const previousEvent = window.__corvalenEvent
window.__corvalenEvent = (name, payload) => { closeEvents.push(name); previousEvent && previousEvent(name, payload) }

const r = {}
r.readInside = await call('fs|read_file', { path: DATA + '/attachments/note.txt' })
r.readOutside = await call('fs|read_file', { path: HOME + '/outside.txt' })
r.readAround = await call('fs|read_file', { path: DATA + '/../outside.txt' })
r.readNul = await call('fs|read_file', { path: DATA + '/attachments/note.txt\u0000.png' })
r.repeated = await call('upload_attachment', {}, '{"params":{"entityType":"member","entityId":1,"entityType":"x","filePath":"/none"}}')
r.openScript = await call('shell|open', { path: 'javascript:alert(1)' })
r.notify = await call('notification|notify', { title: '测试', body: '正文' })
r.granted = await call('notification|is_permission_granted')
r.maximized = await call('window|is_maximized')
r.intercept = await call('window|intercept_close', { enabled: true })
r.close = await call('window|close')
await new Promise((resolve) => setTimeout(resolve, 300))
r.closeEvents = closeEvents
r.visible = await call('window|is_visible')
r.autostart = await call('autostart|enable')
r.autostartOn = await call('autostart|is_enabled')
r.unknown = await call('window|fly')
// The page's own Notification becomes a desktop notification.
r.pagePermission = await Notification.requestPermission()
new Notification('Corvalen', { body: '已最小化到系统托盘，保持后台运行接单中...' })
// The icon the tray wrote is the image inside the scope; an image outside it must not load.
r.imageInside = await image(asset(DATA + '/icons/com.vantlor.engine.png'))
r.imageOutside = await image(asset(HOME + '/outside.png'))
return r
)js";

// The script makes its calls in sequence and returns one object, r, with an entry for each
// outcome. A refused call is recorded as ok false and does not stop the script, so the checks
// below can look at each entry separately.
TEST_F(DesktopShell, ShellCallsOfThePageStayInsideTheirScope) {
  if (!assets::embedded_file("/icon.png")) GTEST_SKIP() << "the build has no front end";
  std::filesystem::create_directories(data / "attachments");
  test::write_file(data / "attachments" / "note.txt", "hi");
  // The file really exists, so a refusal of readOutside cannot be put down to a missing file.
  test::write_file(home.path() / "outside.txt", "secret");
  // These are the bytes of a valid image, so a failure to load it comes from where it lies and not
  // from its content.
  test::write_file(home.path() / "outside.png", *assets::embedded_file("/icon.png"));
  auto script = home.path() / "shell-calls.js";
  // Dumping the paths as JSON yields quoted and escaped JavaScript string literals. The order
  // matters: the last part uses DATA, HOME and call, which are constants and must be initialised
  // before they are used.
  test::write_file(script, "const DATA = " + nlohmann::json(data.string()).dump() + ";\nconst HOME = " +
                               nlohmann::json(home.path().string()).dump() + ";\n" + kPageCall + kShellCallsScript);
  auto primary = start({{"CORVALEN_SMOKE_SNAPSHOT", (shots / "desktop-shell-calls.png").string()},
                        {"CORVALEN_SMOKE_SCRIPT", script.string()}});
  ASSERT_TRUE(primary->wait_for_text("[Smoke] reply delivered", 60s)) << primary->stderr_text();
  auto line = primary->wait_for_output("[Smoke] script result: ", 60s);
  ASSERT_TRUE(line) << primary->stdout_text() << primary->stderr_text();
  auto r = nlohmann::json::parse(line->substr(line->find("result: ") + 8));

  // The bytes 0x68 0x69 split into the 6-bit values 26, 6 and 36, which are a, G and k, plus one
  // padding sign.
  EXPECT_EQ(r["readInside"], (nlohmann::json{{"ok", true}, {"value", "aGk="}})) << "the bytes of \"hi\" as Base64";
  EXPECT_EQ(r["readOutside"]["ok"], false);
  EXPECT_EQ(r["readAround"]["ok"], false);
  EXPECT_EQ(r["readNul"]["ok"], false);
  // A C file call would end the path at the NUL and open note.txt, a file that may be read. The
  // message shows that the call was refused for the character itself.
  EXPECT_TRUE(r["readNul"]["value"].is_string() &&
              r["readNul"]["value"].get<std::string>().ends_with(", expected a file path without U+0000"))
      << r["readNul"];
  // JSON.stringify cannot write a key twice, so the script sends this argument text by hand. The
  // message names the repeated field, which shows that the refusal comes from reading the
  // arguments and not from the missing file /none.
  EXPECT_EQ(r["repeated"], (nlohmann::json{{"ok", false},
                                           {"value", "invalid args `params` for command `upload_attachment`: "
                                                     "duplicate field `entityType`"}}));
  EXPECT_EQ(r["openScript"], (nlohmann::json{{"ok", false}, {"value", "Not allowed to open path javascript:alert(1)"}}));
  // start() disables the session bus, so there is no notification service to reach.
  EXPECT_EQ(r["notify"]["ok"], true) << "without a notification service the call still succeeds";
  EXPECT_EQ(r["granted"]["value"], true);
  EXPECT_EQ(r["maximized"], (nlohmann::json{{"ok", true}, {"value", false}}));
  // The script records the name of every event from the moment it wraps the event function, so
  // this equality also means that the close request arrived exactly once and no other event came
  // with it. The 300 ms pause in the script gives the event time to arrive.
  EXPECT_EQ(r["closeEvents"], nlohmann::json::array({"window-close-requested"}));
  EXPECT_EQ(r["visible"]["value"], true) << "an intercepted close request leaves the window to the page";
  EXPECT_EQ(r["autostartOn"]["value"], true);
  // The quote after the binary's path closes the quoted program name in the entry, so this checks
  // the quoting as well as the flag.
  EXPECT_NE(test::read_file(home.path() / "config" / "autostart" / "com.vantlor.engine.desktop")
                .find((test::binary_dir() / "corvalen").string() + "\" --silently"),
            std::string::npos);
  EXPECT_EQ(r["unknown"], (nlohmann::json{{"ok", false}, {"value", "Command window|fly not found"}}));
  // The image helper gives the natural width on load and -1 on error, so 32 means that the tray
  // icon was loaded and decoded.
  EXPECT_EQ(r["imageInside"], 32);
  EXPECT_EQ(r["imageOutside"], -1);
  EXPECT_EQ(r["pagePermission"], "granted");
  // Creating a Notification does not wait for the desktop side, so this line may come after the
  // script's result.
  EXPECT_TRUE(primary->wait_for_text("[通知] 页面通知转为桌面通知: Corvalen", 10s)) << primary->stderr_text();

  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
}

// The page's own alert and confirm, and its dialog calls, in the real window. The boxes are answered
// by the test's injected answer, so the page gets the answer the native box would give.
constexpr const char* kPageDialogsScript = R"js(
const r = {}
r.confirmed = window.confirm('确定要删除文件 "a.txt" 吗？')
window.alert('已完成')
r.alerted = true
r.ask = await call('dialog|ask', { message: '继续吗？' })
r.badOpen = await call('dialog|open', { filters: 'txt' })
return r
)js";

// A box that stayed open would block the script, since confirm and alert do not return until
// answered. Getting a result at all therefore shows that each box was answered.
TEST_F(DesktopShell, ThePagesAlertConfirmAndDialogCallsAreAnsweredByTheShellsBoxes) {
  if (!assets::embedded_file("/index.html")) GTEST_SKIP() << "the build has no front end";
  auto script = home.path() / "page-dialogs.js";
  test::write_file(script, std::string(kPageCall) + kPageDialogsScript);
  // With "cancel" injected, confirm gives false and the ask call gives a successful reply with the
  // value false. An alert has a single button, so its log line below still ends in 确定.
  auto primary = start({{"CORVALEN_DIALOG_ANSWER", "cancel"},
                        {"CORVALEN_SMOKE_SNAPSHOT", (shots / "desktop-page-dialogs.png").string()},
                        {"CORVALEN_SMOKE_SCRIPT", script.string()}});
  auto line = primary->wait_for_output("[Smoke] script result: ", 60s);
  ASSERT_TRUE(line) << primary->stdout_text() << primary->stderr_text();
  auto r = nlohmann::json::parse(line->substr(line->find("result: ") + 8));

  EXPECT_EQ(r["confirmed"], false);
  EXPECT_EQ(r["alerted"], true);
  EXPECT_EQ(r["ask"], (nlohmann::json{{"ok", true}, {"value", false}}));
  // The filters are sent as the string "txt" where a list is expected, so the call fails on its
  // arguments.
  EXPECT_EQ(r["badOpen"], (nlohmann::json{{"ok", false},
                                          {"value", "invalid args `filters` for command `dialog|open`: "
                                                    "expected a list of {name, extensions}"}}));
  // The two streams are joined so that the checks do not depend on which one carries the dialog
  // lines.
  const std::string output = primary->stdout_text() + primary->stderr_text();
  EXPECT_NE(output.find("[对话框] 砚澄AI智能匹配系统 - Corvalen: 确定要删除文件 \"a.txt\" 吗？ → 取消"), std::string::npos)
      << output;
  EXPECT_NE(output.find("[对话框] 砚澄AI智能匹配系统 - Corvalen: 已完成 → 确定"), std::string::npos) << output;
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
}

// A document from elsewhere, once in the window, would sit beside the IPC channel: this one calls
// the shell in a loop and heads back to the app origin, so that its calls would pass as the page's
// while that navigation is under way.
constexpr const char* kElsewherePage = R"html(<!doctype html><script>
setInterval(() => window.webkit.messageHandlers.corvalen.postMessage(
  JSON.stringify({ id: 'elsewhere', command: 'autostart|enable', args: {} })), 1)
setTimeout(() => { location.href = 'corvalen://app/index.html' }, 300)
</script>)html";

// A blocked navigation leaves the script running, and it records the page's own address. If one
// went through, the document would be replaced and the script lost with it. The 1500 ms leave the
// other document time to load, make its calls and head back after its 300 ms.
constexpr const char* kLeavePageScript = R"js(
const results = []
for (const target of ELSEWHERE) {
  location.href = target
  await new Promise((resolve) => setTimeout(resolve, 1500))
  results.push(location.href)
}
return { results }
)js";

TEST_F(DesktopShell, TheWindowNeverNavigatesAwayFromThePage) {
  if (!assets::embedded_file("/index.html")) GTEST_SKIP() << "the build has no front end";
  std::filesystem::create_directories(data / "attachments");
  // The document lies among the attachments, which the page may read, so it is the navigation rule
  // that has to stop it.
  auto elsewhere = data / "attachments" / "elsewhere.html";
  test::write_file(elsewhere, kElsewherePage);
  nlohmann::json targets = {"asset://localhost/" + elsewhere.string(), "file://" + elsewhere.string()};
  auto script = home.path() / "leave-page.js";
  test::write_file(script, "const ELSEWHERE = " + targets.dump() + ";\n" + kLeavePageScript);
  auto primary = start({{"CORVALEN_SMOKE_SNAPSHOT", (shots / "desktop-leave-page.png").string()},
                        {"CORVALEN_SMOKE_SCRIPT", script.string()}});
  auto line = primary->wait_for_output("[Smoke] script result: ", 60s);
  ASSERT_TRUE(line) << primary->stdout_text() << primary->stderr_text();
  auto r = nlohmann::json::parse(line->substr(line->find("result: ") + 8));

  // If the page was replaced, its script cannot return the object with the results, so this is
  // checked before the entries are used.
  ASSERT_TRUE(r.is_object()) << "the page was replaced while its script ran: " << *line;
  ASSERT_EQ(r["results"].size(), 2u) << r;
  for (const auto& address : r["results"]) {
    // The router may move the hash.
    EXPECT_TRUE(address.get<std::string>().starts_with("corvalen://app/")) << r;
  }
  EXPECT_TRUE(primary->wait_for_text("[导航] 已阻止离开应用页面: asset://localhost/", 1s))
      << primary->stderr_text();
  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(30s), 0);
  // The output is read after the exit, so that a refusal logged late is not missed.
  const std::string output = primary->stdout_text() + primary->stderr_text();
  EXPECT_EQ(output.find("已拒绝来自应用以外页面的调用"), std::string::npos)
      << "no document from elsewhere ever ran in the window";
  // The other document asks for autostart|enable in its loop, and in the scope test that command
  // writes this very file. Its absence shows that no such call took effect.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "config" / "autostart" / "com.vantlor.engine.desktop"));
}

// start() already blanks WAYLAND_DISPLAY, so with DISPLAY empty too there is no display to open a
// window on. The port is left open in the check, which matches the address up to the colon.
TEST_F(DesktopShell, WithoutADisplayThePageIsServedOnLoopback) {
  auto p = start({{"DISPLAY", ""}});
  EXPECT_TRUE(p->wait_for_output("Corvalen serving on http://127.0.0.1:", 30s)) << p->stderr_text();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30s), 0);
}

}  // namespace
}  // namespace corvalen
