// The page's dialog calls and its alert and confirm as the shell answers them, with the real GTK
// dialogs on a private X server in this process: the test finds the dialog a call opened, checks
// how it was set up, answers it as the user would, and reads the reply the page gets.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/page_view.hpp"
#include "desktop/shell_commands.hpp"
#include "platform/file_scope.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

using namespace std::chrono_literals;

// Plays the user for the shell's dialog calls: a private X server and environment are set up once
// for the suite, then each test gets its own window and folder. `call` hands a command to the
// shell, `dialog_of` finds the GTK dialog it opened, and `answer` sends the dialog a response and
// waits for the result in `reply_`. GTK works here in the test's own thread, so dialogs appear,
// load and close just while something turns the main loop; the waits therefore go through
// `pump_until` instead of sleeping. The last test takes the same path from a page's script and
// gets its result from the script callback instead of `reply_`.
class NativeDialogs : public ::testing::Test {
 protected:
  // An early return leaves `ready_` false, so the tests skip instead of failing where no X server
  // can be had.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    // The server ends by itself when this process, its last client, goes.
    xvfb_ = new test::ChildProcess("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                                                     "tcp", "-terminate"});
    // With `-displayfd 1` the server picks a free display itself and prints its number, so suites
    // running side by side do not collide. A printed `99` becomes the DISPLAY value `:99` below.
    auto number = xvfb_->wait_for_output("", 20s);
    if (!number) return;
    // One folder per test process: ctest runs the tests of this suite side by side.
    home_ = test::binary_dir() / ("native-dialogs-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder of the same name may remain from an earlier run.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    // All of this must be set before `gtk_init_check`, because GTK and GLib read such variables
    // while starting and keep what they found. The folders and the in-memory settings keep the
    // tests away from the user's own files and preferences, and the rest keeps GTK from leaning on
    // session services that a bare X server lacks.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"DISPLAY", ":" + *number},
             {"HOME", home_.string()},
             {"XDG_DATA_HOME", (home_ / "data").string()},
             {"XDG_CONFIG_HOME", (home_ / "config").string()},
             {"XDG_CACHE_HOME", (home_ / "cache").string()},
             {"GDK_BACKEND", "x11"},
             {"GSETTINGS_BACKEND", "memory"},
             {"GIO_USE_VFS", "local"},
             {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
             {"NO_AT_BRIDGE", "1"},
             {"GTK_A11Y", "none"}}) {
      setenv(name, value.c_str(), 1);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("CORVALEN_DIALOG_ANSWER");
    // Unlike `gtk_init`, this returns false when the display cannot be opened instead of ending
    // the process, which lets `SetUp` turn the failure into a skip.
    ready_ = gtk_init_check(nullptr, nullptr);
    desktop::mark_main_thread();
  }

  // Also runs after an early return from the set-up, when `home_` is still empty. The `error_code`
  // overload keeps a failed removal from throwing.
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no X server for the dialogs";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Message boxes that are given no title of their own are expected to show this same text.
    gtk_window_set_title(GTK_WINDOW(window_), "砚澄AI智能匹配系统 - Corvalen");
    gtk_widget_show(window_);
    // Test names are unique within the fixture, so no test sees the files of another.
    folder_ = home_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // Null after a skip, since gtest calls `TearDown` even then.
    if (window_) gtk_widget_destroy(window_);
    // Lets GTK finish what the closing left queued, so that it does not spill into the next test,
    // whose `dialog_of` looks through all toplevel windows of the process.
    dispatch_pending();
  }

  // Runs what the main loop has ready (a bounded number of its iterations, so that a source that is
  // always ready cannot hold the caller).
  static void dispatch_pending() {
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }

  // Runs the main loop until `done` holds or the time is up; returns `done()`.
  template <typename F>
  static bool pump_until(F done, std::chrono::milliseconds limit = 10s) {
    // Each try runs the waiting events first and checks afterwards, so `done` judges the state
    // those events produced.
    return test::eventually(
        [&] {
          dispatch_pending();
          return done();
        },
        limit);
  }

  // Makes the call; the reply, once it came, is in `reply_`.
  bool call(std::string_view name, const nlohmann::json& args) {
    // Must come before the call: bad arguments are answered while `run_shell_call` is still
    // running, and a reply left from an earlier call would make `answer` return at once.
    reply_.reset();
    return desktop::run_shell_call(name, args, GTK_WINDOW(window_), app_, [this](Reply r) { reply_ = std::move(r); });
  }

  // The visible dialog of type `type` over the window, once it shows within `limit`.
  GtkWidget* dialog_of(GType type, std::chrono::milliseconds limit = 10s) {
    // Stays null when the time runs out. A test that expects no dialog waits out the whole limit,
    // which is why such tests pass a short one.
    GtkWidget* found = nullptr;
    pump_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w && !found; w = w->next) {
        // The check accepts derived types too, so GTK_TYPE_DIALOG matches file choosers and
        // message boxes alike. Hidden toplevels are passed over.
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
          found = GTK_WIDGET(w->data);
        }
      }
      // The list belongs to the caller but the windows in it do not, so just the list is freed.
      g_list_free(all);
      return found != nullptr;
    }, limit);
    return found;
  }

  // Answers `dialog` and waits for the page's reply.
  Reply answer(GtkWidget* dialog, int response) {
    // Emits the same signal as a click on the button with this response. The shell may destroy the
    // dialog in its handler, so do not touch the pointer afterwards.
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    EXPECT_TRUE(pump_until([this] { return reply_.has_value(); })) << "no reply after the dialog closed";
    return reply_.value_or(Reply{false, "no reply"});
  }

  static std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // Frees the list alone: the filters still belong to the chooser.
    g_slist_free(filters);
    return names;
  }

  // Asks the first filter of the chooser, and answers false when there is none.
  static bool filter_takes(GtkFileChooser* chooser, const char* file_name) {
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    GtkFileFilterInfo info{};
    // Names the fields that are filled in. GTK passes over filter rules that need any other field,
    // so a filter by MIME type would not match here.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = file_name;
    bool taken = filters && gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info);
    g_slist_free(filters);
    return taken;
  }

  // Left running when the suite ends: GDK still holds its connection, and GTK ends a process whose
  // X server goes away.
  static inline test::ChildProcess* xvfb_ = nullptr;
  static inline std::filesystem::path home_;
  static inline bool ready_ = false;

  HeadlessAppHandle app_;
  GtkWidget* window_ = nullptr;
  std::filesystem::path folder_;
  // Empty means not answered yet, which differs from a reply whose value is null, as a cancelled
  // dialog gives.
  std::optional<Reply> reply_;
};

TEST_F(NativeDialogs, OpeningSeveralFilesAnswersTheirPathsAndLetsThePageReadOnlyThose) {
  std::filesystem::create_directories(folder_ / "picked");
  // Each file holds its own name, so the reads at the end also show which file was opened.
  for (const char* name : {"a.txt", "B.TXT"}) test::write_file(folder_ / "picked" / name, name);
  test::write_file(folder_ / "other.txt", "other");
  // The nested braces spell a JSON list with one object in it: `[{"name": ..., "extensions":
  // ["*"]}]`.
  ASSERT_TRUE(call("dialog|open", {{"multiple", true}, {"filters", {{{"name", "所有文件"}, {"extensions", {"*"}}}}}}));
  GtkWidget* dialog = dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"所有文件"});
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  EXPECT_FALSE(reply_) << "the call waits for the user";

  // The user opens the folder and, once it shows, picks both of its files.
  gtk_file_chooser_set_current_folder(chooser, (folder_ / "picked").c_str());
  // The chooser lists a folder in the background, so a single select-all could run before the
  // files are there. It is repeated on each try until both count as chosen.
  ASSERT_TRUE(pump_until([&] {
    gtk_file_chooser_select_all(chooser);
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    unsigned n = g_slist_length(chosen);
    // Here the strings belong to the caller as well, unlike the filters in `filter_names`.
    g_slist_free_full(chosen, g_free);
    return n == 2;
  })) << "the chooser never selected both files";

  Reply r = answer(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(r.value.is_array()) << r.value;
  const std::string a = (folder_ / "picked" / "a.txt").string(), b = (folder_ / "picked" / "B.TXT").string();
  // Compared as a set, because the order of the chosen files does not matter.
  EXPECT_EQ(r.value.get<std::set<std::string>>(), (std::set<std::string>{a, b}));

  // The folders lie outside those the page may read from: only the chosen files open.
  EXPECT_EQ(platform::read_scoped_file(a).value_or("refused"), "a.txt");
  EXPECT_EQ(platform::read_scoped_file(b).value_or("refused"), "B.TXT");
  auto other = platform::read_scoped_file(folder_ / "other.txt");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "forbidden path: " + (folder_ / "other.txt").string());
}

TEST_F(NativeDialogs, ACancelledOpenDialogAnswersNullAndItsFilterIgnoresLetterCase) {
  ASSERT_TRUE(call("dialog|open", {{"title", "选择照片"},
                                   {"filters", {{{"name", "文件"}, {"extensions", {"jpg", "png"}}}}}}));
  GtkWidget* dialog = dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择照片");
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(filter_takes(chooser, "IMG_0001.JPG"));
  EXPECT_TRUE(filter_takes(chooser, "a.png"));
  EXPECT_FALSE(filter_takes(chooser, "notes.txt"));
  // A bare `jpg` has no dot before it, so it is a name and not an extension.
  EXPECT_FALSE(filter_takes(chooser, "jpg"));

  // The response GTK sends when the user closes the window instead of pressing a button. Giving up
  // is a successful call with a null value, not an error.
  Reply r = answer(dialog, GTK_RESPONSE_DELETE_EVENT);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null()) << r.value;
  EXPECT_FALSE(dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG, 300ms)) << "the dialog is gone once answered";
}

TEST_F(NativeDialogs, ChoosingAFolderAnswersItsPath) {
  std::filesystem::create_directories(folder_ / "picked");
  ASSERT_TRUE(call("dialog|open", {{"directory", true}, {"defaultPath", folder_.string()}}));
  GtkWidget* dialog = dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  const std::string picked = (folder_ / "picked").string();
  gtk_file_chooser_select_filename(chooser, picked.c_str());
  // The selection takes effect as the loop turns; until then the name may be null or another path.
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    bool selected = name && picked == name;
    g_free(name);
    return selected;
  }));
  Reply r = answer(dialog, GTK_RESPONSE_ACCEPT);
  // Without `multiple` the value is a plain string, not a list with one path.
  EXPECT_EQ(r.value, picked);
}

TEST_F(NativeDialogs, SavingStartsFromTheSuggestedPathAndAnswersTheChosenOne) {
  const std::string suggested = (folder_ / "qvx_backup_2026-12-16.qvx_bak").string();
  ASSERT_TRUE(call("dialog|save", {{"title", "选择备份保存位置"},
                                   {"defaultPath", suggested},
                                   {"filters", {{{"name", "QVX 加密备份"}, {"extensions", {"qvx_bak"}}}}}}));
  GtkWidget* dialog = dialog_of(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择备份保存位置");
  EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"QVX 加密备份"});
  // The suggested path is taken apart: its last part shows up as the name here, and the rest as
  // the current folder below.
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "qvx_backup_2026-12-16.qvx_bak");
  g_free(name);
  ASSERT_TRUE(pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    bool there = current && folder_.string() == current;
    g_free(current);
    return there;
  })) << "the dialog opens in the suggested folder";

  // `SetUp` emptied the folder, so the suggested file does not exist and no overwrite question
  // comes between.
  Reply r = answer(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, suggested);
  EXPECT_FALSE(std::filesystem::exists(suggested)) << "the dialog only names the file";
}

TEST_F(NativeDialogs, MessageBoxesAnswerWithTheButtonChosen) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* ok_label;
    const char* cancel_label;  // none: one button
    int response;
    nlohmann::json answer;
    GtkMessageType type;
  };
  // A call without `kind` gives an information box, and closing a box by its window counts as the
  // cancel button. `dialog|message` has nothing to choose, so its answer is null where the other
  // two give a boolean.
  const Case cases[] = {
      {"dialog|ask", {{"message", "继续吗？"}}, "是", "否", GTK_RESPONSE_ACCEPT, true, GTK_MESSAGE_INFO},
      {"dialog|confirm", {{"message", "删除吗？"}, {"kind", "warning"}}, "确定", "取消", GTK_RESPONSE_CANCEL, false,
       GTK_MESSAGE_WARNING},
      {"dialog|confirm", {{"message", "关掉它"}}, "确定", "取消", GTK_RESPONSE_DELETE_EVENT, false, GTK_MESSAGE_INFO},
      {"dialog|message", {{"message", "已完成"}, {"title", "提示"}, {"okLabel", "我知道了"}, {"kind", "error"}},
       "我知道了", nullptr, GTK_RESPONSE_ACCEPT, nullptr, GTK_MESSAGE_ERROR},
  };
  // `dialog_of` takes the first visible box it meets, so an answered box must be gone before the
  // next case looks for its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_TRUE(call(c.command, c.args));
    GtkWidget* box = dialog_of(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_TRUE(box);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)),
                 c.args.contains("title") ? "提示" : "砚澄AI智能匹配系统 - Corvalen");
    GtkMessageType type{};
    g_object_get(box, "message-type", &type, nullptr);
    EXPECT_EQ(type, c.type);
    // Buttons are found by their response, not their label: 是 and 确定 both stand for ACCEPT, 否 and
    // 取消 for CANCEL.
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), c.ok_label);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    if (c.cancel_label) {
      ASSERT_TRUE(cancel);
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), c.cancel_label);
    } else {
      EXPECT_FALSE(cancel);
    }
    Reply r = answer(box, c.response);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, c.answer);
  }
}

TEST_F(NativeDialogs, BadArgumentsAreAnsweredWithoutADialog) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  // The length 8 in the second case counts the six characters of `/tmp/a`, the zero byte and the
  // `b`; without it the string would end at the zero byte and be a valid path. The errors are
  // compared as prefixes, so two of them stop where the detail begins.
  const Case cases[] = {
      {"dialog|open", {{"multiple", "yes"}},
       "invalid args `multiple` for command `dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {"dialog|save", {{"defaultPath", std::string("/tmp/a\0b", 8)}},
       "invalid args `defaultPath` for command `dialog|save`: "},
      {"dialog|ask", nlohmann::json::object(), "invalid args `message` for command `dialog|ask`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // True even though the arguments are bad: the return value says that the command is known, and
    // the failure travels in the reply.
    ASSERT_TRUE(call(c.command, c.args));
    ASSERT_TRUE(reply_) << "answered at once";
    EXPECT_FALSE(reply_->ok);
    EXPECT_TRUE(reply_->value.get<std::string>().starts_with(c.error)) << reply_->value;
  }
  EXPECT_FALSE(call("dialog|fly", nlohmann::json::object())) << "an unknown dialog call is not this module's";
  // One look after the loop covers all the calls above, since a dialog opened by any of them would
  // still be waiting for its answer.
  EXPECT_FALSE(dialog_of(GTK_TYPE_DIALOG, 300ms));
}

TEST_F(NativeDialogs, ThePagesConfirmAndAlertWaitForTheNativeBoxes) {
  WebKitWebView* view = desktop::create_page_view(MainWindowOptions{}, [](WebKitWebView*, const std::string&) {});
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  gtk_widget_show_all(window_);
  bool loaded = false;
  // The plus sign turns the lambda into a plain function pointer, as a C callback needs; it can
  // capture nothing, so the flag travels through the data pointer. Connected before the load
  // starts, so that the finish cannot be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<!doctype html><title>t</title>", "about:blank");
  ASSERT_TRUE(pump_until([&] { return loaded; }, 60s)) << "the page never loaded";

  struct Case {
    const char* script;
    int response;
    const char* result;
    bool has_cancel;
  };
  // `String(...)` makes the boolean a text that can be compared with `result`. In the last case
  // the comma yields 'shown' just after `alert` has returned.
  const Case cases[] = {
      {"String(window.confirm('确定要删除吗？'))", GTK_RESPONSE_ACCEPT, "true", true},
      {"String(window.confirm('确定要删除吗？'))", GTK_RESPONSE_CANCEL, "false", true},
      {"window.alert('已完成'), 'shown'", GTK_RESPONSE_ACCEPT, "shown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The outer optional tells whether the callback has run, the inner one is what it was given.
    std::optional<std::optional<std::string>> result;
    desktop::run_page_script(view, c.script, [&](std::optional<std::string> r) { result = r; });
    GtkWidget* box = dialog_of(GTK_TYPE_MESSAGE_DIALOG, 30s);
    ASSERT_TRUE(box) << "no native box for the page's dialog";
    EXPECT_FALSE(result) << "the page waits for the answer";
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "砚澄AI智能匹配系统 - Corvalen");
    EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL) != nullptr, c.has_cancel);
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }, 30s));
    EXPECT_EQ(*result, std::optional<std::string>(c.result));
  }
}

}  // namespace
}  // namespace corvalen
