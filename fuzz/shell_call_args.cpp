// The page's calls of the desktop shell as the shell reads them: the input's first line is the
// window's label, the rest the message the page posts ({"id", "command", "args"}), parsed as the
// shell parses it. A shell call ("group|op") is refused for any window but "main"; "fs|read_file"
// reads within the file scope (the data and user folders of the target's own home, where a file
// "photo.png" waits; a path that starts with "@/" names it inside the data folder); "shell|open"
// checks its target against the open-with-system scope; the dialog calls read their options and
// message boxes, and what they read goes through the helpers the dialogs use (each filter's
// pattern, where a save dialog starts, the answer's shape). Nothing is drawn or opened: the rest of
// src/desktop/shell_commands is GTK. Every call answers once, with a value or a text.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "platform/paths.hpp"
#include "shell/dialog_options.hpp"
#include "shell/shell_calls.hpp"
#include "utils/json_text.hpp"

namespace dialogs = corvalen::dialogs;
namespace fs = std::filesystem;
namespace fuzz = corvalen::fuzz;
namespace shell_calls = corvalen::shell_calls;
using nlohmann::json;

namespace {

const fs::path& data_folder() {
  static const fs::path dir = [] {
    fuzz::use_process_custody();
    auto d = corvalen::platform::app_data_dir();
    if (!d) std::abort();
    fs::create_directories(*d);
    std::ofstream(*d / "photo.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
    return *d;
  }();
  return dir;
}

// "@/name" as a path inside the data folder, so that seeds can name a file there.
void place_path(json& args) {
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return;
  const auto& text = path->get_ref<const std::string&>();
  if (text.starts_with("@/")) *path = (data_folder() / text.substr(2)).string();
}

// Counts the replies of one call: exactly one is owed.
struct Answers {
  int count = 0;
  std::function<void(corvalen::Reply)> reply() {
    return [this](corvalen::Reply r) {
      ++count;
      if (!r.ok && !r.value.is_string()) std::abort();  // a refusal is the page's text
    };
  }
};

void dialog_call(std::string_view op, const json& args) {
  if (op == "open") {
    auto options = dialogs::read_open_options(args);
    if (!options) return;
    std::vector<std::string> chosen;
    for (const auto& filter : options->filters)
      for (const auto& extension : filter.extensions) chosen.push_back(dialogs::extension_pattern(extension));
    if (options->default_path) chosen.push_back(*options->default_path);
    (void)dialogs::open_answer(chosen, options->multiple).dump();
  } else if (op == "save") {
    auto options = dialogs::read_save_options(args);
    if (!options) return;
    for (const auto& filter : options->filters)
      for (const auto& extension : filter.extensions) (void)dialogs::extension_pattern(extension);
    if (options->default_path) (void)dialogs::save_start(*options->default_path);
  } else if (op == "message" || op == "ask" || op == "confirm") {
    const auto box = op == "message" ? dialogs::BoxKind::Message : op == "ask" ? dialogs::BoxKind::Ask : dialogs::BoxKind::Confirm;
    (void)dialogs::read_message_box(box, args, "Corvalen");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)data_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line(fuzz::as_text(data, size));
  if (!input) return 0;
  const std::string_view label = input->line;
  namespace jt = corvalen::json_text;
  std::vector<jt::DuplicateMember> duplicates;
  auto parsed = jt::parse(input->rest, jt::ParseOptions{.max_depth = jt::kMaxDepth + 2, .duplicates = &duplicates});
  if (!parsed || !parsed->is_object()) return 0;
  auto command = parsed->find("command");
  if (command == parsed->end() || !command->is_string()) return 0;
  const std::string name = command->get<std::string>();
  json args = parsed->value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object() || !shell_calls::is_shell_call(name)) return 0;
  if (shell_calls::shell_call_refusal(label, name)) return 0;
  place_path(args);

  Answers answers;
  if (shell_calls::is_worker_shell_call(name)) {
    auto reply = answers.reply();
    if (!shell_calls::run_worker_shell_call(name, args, reply) || answers.count != 1) std::abort();
  } else if (name == "shell|open") {
    (void)shell_calls::open_target_refusal(shell_calls::text_arg(args, "path"));
  } else if (name == "notification|notify") {
    (void)shell_calls::text_arg(args, "title");
    (void)shell_calls::text_arg(args, "body");
  } else if (name.starts_with("dialog|")) {
    dialog_call(std::string_view(name).substr(7), args);
  }
  return 0;
}
