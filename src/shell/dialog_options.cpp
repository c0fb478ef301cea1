/*
 * Turns the JSON arguments of a dialog call into typed options, and builds the file-name patterns,
 * the save dialog's starting point and the open dialog's answer. The three public readers share
 * one path: read_args makes an Args over the payload, a lambda fills the result member by member,
 * and an ArgsError thrown on the way comes back as the error text. Open and save also share the
 * readers of the default path and the filters. Nothing is kept between calls.
 */
#include "shell/dialog_options.hpp"

#include <cctype>

#include "commands/args.hpp"

namespace corvalen::dialogs {
namespace {

// Runs `read` over an Args of `command`, turning its ArgsError into the failure text.
template <typename F>
auto read_args(std::string_view command, const nlohmann::json& payload, F&& read)
    -> std::expected<decltype(read(std::declval<const Args&>())), std::string> {
  // The try covers making the Args as well as reading it, so both kinds of refusal end as text.
  // Only ArgsError is caught; another exception passes on to the caller.
  try {
    Args args(command, payload, false);
    return read(args);
  } catch (const ArgsError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// An empty path counts as none given. The text check comes after that, and a refusal is reported
// under the argument's name, "defaultPath".
std::optional<std::string> read_default_path(const Args& args) {
  auto path = args.optional<std::string>("defaultPath");
  if (!path || path->empty()) return std::nullopt;
  if (auto refusal = path_text_refusal(*path)) args.fail("defaultPath", *refusal);
  return path;
}

// One malformed entry fails the whole list; there is no partial result. Null counts as an empty
// list.
std::expected<std::vector<FileFilter>, std::string> filters_of(const nlohmann::json& value) {
  if (value.is_null()) return std::vector<FileFilter>{};
  if (!value.is_array()) return std::unexpected("expected a list of {name, extensions}");
  std::vector<FileFilter> filters;
  for (const auto& entry : value) {
    // For an entry that is no object both iterators are end(), and the test below stops at its
    // first condition, before either is dereferenced.
    auto name = entry.is_object() ? entry.find("name") : entry.end();
    auto extensions = entry.is_object() ? entry.find("extensions") : entry.end();
    if (!entry.is_object() || name == entry.end() || !name->is_string() || extensions == entry.end() ||
        !extensions->is_array()) {
      return std::unexpected("expected a list of {name, extensions}");
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& e : *extensions) {
      if (!e.is_string()) return std::unexpected("extensions must be texts");
      std::string extension = e.get<std::string>();
      // Only one leading dot goes: ".jpg" becomes "jpg" and ".tar.gz" becomes "tar.gz". What is
      // then empty ("" or ".") is left out, yet the filter itself stays, even with no extension
      // left.
      if (extension.starts_with('.')) extension.erase(0, 1);
      if (!extension.empty()) filter.extensions.push_back(std::move(extension));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

std::vector<FileFilter> read_filters(const Args& args) {
  const auto& payload = args.payload();
  // The member is optional although required_with reads it, so its absence has to be answered
  // first.
  if (!payload.contains("filters")) return {};
  return args.required_with("filters", filters_of);
}

}  // namespace

std::expected<OpenOptions, std::string> read_open_options(const nlohmann::json& payload) {
  return read_args("dialog|open", payload, [](const Args& args) {
    OpenOptions o;
    o.title = args.optional<std::string>("title");
    o.default_path = read_default_path(args);
    o.filters = read_filters(args);
    o.multiple = args.optional<bool>("multiple").value_or(false);
    o.directory = args.optional<bool>("directory").value_or(false);
    o.recursive = args.optional<bool>("recursive").value_or(false);
    return o;
  });
}

std::expected<SaveOptions, std::string> read_save_options(const nlohmann::json& payload) {
  return read_args("dialog|save", payload, [](const Args& args) {
    SaveOptions o;
    o.title = args.optional<std::string>("title");
    o.default_path = read_default_path(args);
    o.filters = read_filters(args);
    return o;
  });
}

std::expected<DialogRequest, std::string> read_message_box(BoxKind box, const nlohmann::json& payload,
                                                           std::string_view default_title) {
  const char* command = box == BoxKind::Message ? "dialog|message" : box == BoxKind::Ask ? "dialog|ask" : "dialog|confirm";
  return read_args(command, payload, [&](const Args& args) {
    DialogRequest r;
    r.message = args.required<std::string>("message");
    r.title = args.optional<std::string>("title").value_or(std::string(default_title));
    auto kind = args.optional<std::string>("kind").value_or("info");
    // The match is exact and case-sensitive. "info", which is also the value when the member is
    // absent, leaves r.kind at DialogRequest's own default.
    if (kind == "warning") r.kind = DialogRequest::Kind::Warning;
    else if (kind == "error") r.kind = DialogRequest::Kind::Error;
    else if (kind != "info") args.fail("kind", "expected one of `info`, `warning`, `error`");
    auto ok = args.optional<std::string>("okLabel");
    auto cancel = args.optional<std::string>("cancelLabel");
    if (box == BoxKind::Message) {
      r.ok_label = ok.value_or("确定");
    } else {
      r.ok_label = ok.value_or(box == BoxKind::Ask ? "是" : "确定");
      r.cancel_label = cancel.value_or(box == BoxKind::Ask ? "否" : "取消");
    }
    return r;
  });
}

// The leading "*." is added here, so the extension comes without its dot: "7z" gives "*.7[zZ]" and
// "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]". Only the exact text "*" is a wildcard.
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // Unsigned, because std::isalpha and std::tolower are undefined for the negative values that a
  // plain char can have in UTF-8 text.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Taken literally, not as a wildcard of the pattern.
      pattern += '[';
      // "a?" becomes "*.[aA][?]". A "]" straight after the opening bracket is a member of the set
      // and does not close it.
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// With /tmp existing, "/tmp" gives the folder /tmp and no name, and "/tmp/a.txt" gives /tmp and
// "a.txt". "/gone/a.txt" and the relative "docs/a.txt" give only the name "a.txt". A relative path
// is not looked up, as it would resolve against the process's working directory. The error_code
// overloads make a failed lookup count as no folder instead of throwing.
SaveStart save_start(const std::string& default_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path(default_path);
  if (path.is_absolute() && fs::is_directory(path, ec)) return SaveStart{path, ""};
  std::string name = path.filename().string();
  fs::path folder = path.parent_path();
  if (path.is_absolute() && fs::is_directory(folder, ec)) return SaveStart{folder, name};
  return SaveStart{std::nullopt, name};
}

nlohmann::json open_answer(const std::vector<std::string>& paths, bool multiple) {
  // Tested before `multiple`, so a dialog of several choices that was cancelled answers null and
  // not an empty list. With one choice made, it still answers a list of one.
  if (paths.empty()) return nullptr;
  if (!multiple) return paths.front();
  return paths;
}

}  // namespace corvalen::dialogs
