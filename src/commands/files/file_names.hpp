// Names of files as the file commands read them from a path text: the final component, its
// extension and stem (the text after / before the last dot, a leading dot not counting), the
// dotted lower-case suffix, and the resolution of a stored relative path inside the folder it
// belongs to. Pure functions over path texts (no file system access); safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen::files {

// The last named component of `path`, separators being '/' (and '\' when `backslash_too`):
// repeated separators, trailing separators and "." components are skipped; none when the path is
// empty, a root, or ends in "..".
std::optional<std::string_view> final_component(std::string_view path, bool backslash_too = false);

// The extension of one component: none for a name without a dot, one whose only dot is its first
// character, and ".."; the empty text for a name ending in a dot.
std::optional<std::string_view> extension_of_name(std::string_view name);
// The name without its last dot and extension (the whole name when it has no extension).
std::string_view stem_of_name(std::string_view name);

// The extension of the final component of `path`, or none.
std::optional<std::string_view> extension_of(std::string_view path);

// "." and the extension of `path` in lower case (invalid UTF-8 replaced), or "" without one.
std::string dotted_extension(std::string_view path);

// `base` joined with the stored relative path, or a message when the text is empty, absolute, or
// holds a ".." component, so that a stored or page-given path can never name a file outside `base`.
std::expected<std::filesystem::path, std::string> resolve_inside(const std::filesystem::path& base,
                                                                 std::string_view relative);

// A path as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace corvalen::files
