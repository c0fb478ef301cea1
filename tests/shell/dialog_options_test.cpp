// Reading the page's dialog calls and shaping their answers, without a display.
#include <gtest/gtest.h>

#include "shell/dialog_options.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

// Covers reading of open and save arguments: a full set, an empty object, nulls, then refusals.
// The ASSERT checks come before any use of the result, since a failed read holds an error text and
// no options.
TEST(DialogOptions, OpenAndSaveReadTheirArgumentsAndRefuseMalformedOnes) {
  auto open = dialogs::read_open_options(
      {{"title", "选择文件"},
       {"multiple", true},
       {"filters", {{{"name", "文件"}, {"extensions", {"jpg", ".PNG", ""}}}, {{"name", "所有文件"}, {"extensions", {"*"}}}}}});
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // successful read.
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->title, "选择文件");
  EXPECT_TRUE(open->multiple);
  EXPECT_FALSE(open->directory);
  ASSERT_EQ(open->filters.size(), 2u);
  EXPECT_EQ(open->filters[0].name, "文件");
  // Three entries go in and two come out: "jpg" stays, ".PNG" loses its leading dot but keeps its
  // case, and the empty text is dropped.
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"jpg", "PNG"}));
  EXPECT_EQ(open->filters[1].extensions, std::vector<std::string>{"*"});

  // No option is required: an empty object reads successfully, leaving title and default path
  // unset and the filter list empty.
  auto bare = dialogs::read_open_options(json::object());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->title);
  EXPECT_FALSE(bare->default_path);
  EXPECT_TRUE(bare->filters.empty());
  // A JSON null counts as an absent argument, not as a wrong type, so this read succeeds.
  auto nulls = dialogs::read_save_options({{"title", nullptr}, {"defaultPath", ""}, {"filters", nullptr}});
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->default_path) << "an empty suggestion suggests nothing";

  struct Refused {
    json args;
    std::string error;
  };
  // Whole messages are compared, so a change of wording in the reader must be made here too. The
  // number 1 is not accepted as a boolean, and a filter needs its extensions as well as its name.
  // The last path passes its length, 7 + 1 + 4 = 12, because a plain C string would end at the
  // zero character.
  const Refused refused[] = {
      {{{"directory", 1}}, "invalid args `directory` for command `dialog|open`: invalid type: integer `1`, expected a boolean"},
      {{{"filters", "*.txt"}}, "invalid args `filters` for command `dialog|open`: expected a list of {name, extensions}"},
      {{{"filters", {{{"name", "文件"}}}}}, "invalid args `filters` for command `dialog|open`: expected a list of {name, extensions}"},
      {{{"filters", {{{"name", "文件"}, {"extensions", {1}}}}}},
       "invalid args `filters` for command `dialog|open`: extensions must be texts"},
      {{{"defaultPath", std::string("/home/a\0.txt", 12)}},
       "invalid args `defaultPath` for command `dialog|open`: invalid value: string \"/home/a\\u0000.txt\", expected a "
       "file path without U+0000"},
  };
  for (const auto& r : refused) {
    auto read = dialogs::read_open_options(r.args);
    ASSERT_FALSE(read) << r.args;
    EXPECT_EQ(read.error(), r.error);
  }
  // The same kind of fault names `dialog|save` here; only the prefix is pinned, leaving the rest
  // of the message free.
  auto save = dialogs::read_save_options({{"title", 7}});
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().starts_with("invalid args `title` for command `dialog|save`: ")) << save.error();
}

TEST(DialogOptions, MessageBoxesTakeTheirButtonsFromTheKindOfCall) {
  struct Case {
    dialogs::BoxKind box;
    json args;
    std::string title, ok;
    std::optional<std::string> cancel;
    DialogRequest::Kind kind;
  };
  // The third argument of read_message_box is the fallback title, so rows without a title expect
  // "窗口". Message has no cancel label, Ask defaults to 是/否 and Confirm to 确定/取消; okLabel and
  // cancelLabel replace those defaults. A missing kind reads as Info.
  const Case cases[] = {
      {dialogs::BoxKind::Message, {{"message", "完成"}}, "窗口", "确定", std::nullopt, DialogRequest::Kind::Info},
      {dialogs::BoxKind::Ask, {{"message", "继续？"}, {"title", "询问"}}, "询问", "是", "否", DialogRequest::Kind::Info},
      {dialogs::BoxKind::Confirm, {{"message", "删除？"}, {"kind", "warning"}}, "窗口", "确定", "取消",
       DialogRequest::Kind::Warning},
      {dialogs::BoxKind::Confirm, {{"message", "重置？"}, {"okLabel", "确认重置"}, {"cancelLabel", "算了"}, {"kind", "error"}},
       "窗口", "确认重置", "算了", DialogRequest::Kind::Error},
  };
  for (const auto& c : cases) {
    auto r = dialogs::read_message_box(c.box, c.args, "窗口");
    ASSERT_TRUE(r) << r.error();
    // Each row must carry "message": operator[] on a const json does not insert a missing key.
    EXPECT_EQ(r->message, c.args["message"].get<std::string>());
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->ok_label, c.ok);
    EXPECT_EQ(r->cancel_label, c.cancel);
    EXPECT_EQ(r->kind, c.kind);
  }
  auto missing = dialogs::read_message_box(dialogs::BoxKind::Ask, json::object(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `message` for command `dialog|ask`: command dialog|ask missing required key message");
  // An unknown kind is refused; only a missing one falls back to Info.
  auto kind = dialogs::read_message_box(dialogs::BoxKind::Confirm, {{"message", "x"}, {"kind", "fatal"}}, "");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "invalid args `kind` for command `dialog|confirm`: expected one of `info`, `warning`, `error`");
}

// Each letter becomes a two-case set while digits and underscores stay as they are, so "mp4" gives
// "*.[mM][pP]4". A lone "*" stays a match for everything, but inside a longer extension it is
// bracketed to match a literal star.
TEST(DialogOptions, ExtensionPatternsIgnoreLetterCaseAndTakeWildcardsLiterally) {
  EXPECT_EQ(dialogs::extension_pattern("*"), "*");
  EXPECT_EQ(dialogs::extension_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(dialogs::extension_pattern("qvx_bak"), "*.[qQ][vV][xX]_[bB][aA][kK]");
  EXPECT_EQ(dialogs::extension_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(dialogs::extension_pattern("a*"), "*.[aA][*]");
}

TEST(DialogOptions, ASaveDialogStartsInTheSuggestedFolderWithTheSuggestedName) {
  test::TempDir dir;
  const auto folder = dir.path().string();
  struct Case {
    std::string suggestion;
    std::optional<std::filesystem::path> folder;
    std::string name;
  };
  // The result depends on what exists on disk, hence the real temporary directory. An existing
  // directory becomes the folder with an empty name; otherwise the last component is the name.
  // With "/gone" missing, the folder is left unset but the name survives.
  const Case cases[] = {
      {folder + "/backup.qvx_bak", dir.path(), "backup.qvx_bak"},
      {folder, dir.path(), ""},
      {"qvx_backup_2026-12-16.qvx_bak", std::nullopt, "qvx_backup_2026-12-16.qvx_bak"},
      {folder + "/gone/backup.qvx_bak", std::nullopt, "backup.qvx_bak"},
  };
  for (const auto& c : cases) {
    auto start = dialogs::save_start(c.suggestion);
    EXPECT_EQ(start.folder, c.folder) << c.suggestion;
    EXPECT_EQ(start.name, c.name) << c.suggestion;
  }
}

// No paths gives null whatever the flag. Otherwise the flag, not the number of paths, picks the
// shape: "/a" is a plain string without multiple and a one-element list with it.
TEST(DialogOptions, AnOpenDialogAnswersNullOnePathOrAList) {
  EXPECT_EQ(dialogs::open_answer({}, false), json(nullptr));
  EXPECT_EQ(dialogs::open_answer({}, true), json(nullptr));
  EXPECT_EQ(dialogs::open_answer({"/a"}, false), json("/a"));
  EXPECT_EQ(dialogs::open_answer({"/a"}, true), json::array({"/a"}));
  EXPECT_EQ(dialogs::open_answer({"/a", "/b"}, true), json::array({"/a", "/b"}));
}

}  // namespace
}  // namespace corvalen
