// The one reader of JSON text that comes from outside the process: IPC bodies, stored settings and
// records, cloud replies, sync payloads, model output and files. It drives nlohmann's iterative
// parser with a value builder of its own, so that reading takes time linear in the text, nesting
// deeper than kMaxDepth is refused before anything deeper is built, and members written twice can
// be noted. Every value it returns is at most kMaxDepth containers deep, which bounds the stack of
// the recursive walks that follow (copies, validation, printing). Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen::json_text {

// Far above what the page, the cloud or a peer send (records nest a few levels), far below what
// a recursive walk of a value can take on any of the process's threads.
inline constexpr std::size_t kMaxDepth = 512;

enum class ParseFailure {
  Syntax,   // not one JSON value (the parser's message)
  TooDeep,  // containers nested deeper than the limit
};

struct ParseError {
  ParseFailure kind;
  std::string message;
};

// "nested deeper than 512 levels": the message of a TooDeep failure.
std::string too_deep_message(std::size_t max_depth = kMaxDepth);

// One object that names a member twice: the keys leading from the root to it (elements of arrays
// add no key) and the array positions on the way, outermost first, each cut to its first
// kNotedSteps; the object's depth (the root container is 1) and its first repeated key.
struct DuplicateMember {
  static constexpr std::size_t kNotedSteps = 8;
  std::vector<std::string> path;
  std::vector<std::size_t> positions;
  std::size_t depth = 0;
  std::string key;
};

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;
  // When set, each object that names a member twice is noted here in document order (once per
  // object); the value keeps the member's last value, as nlohmann's own parser does.
  std::vector<DuplicateMember>* duplicates = nullptr;
  // Read a container that opens past the limit as null instead of failing (for texts this
  // program stored itself before nesting was bounded: the rest of them stays readable).
  bool prune_too_deep = false;
};

// Parses `text` as one JSON value.
std::expected<nlohmann::json, ParseError> parse(std::string_view text, const ParseOptions& options = {});
// The same, objects keeping their members in document order.
std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text,
                                                                const ParseOptions& options = {});

// The value, or a discarded value on any failure (the form of nlohmann's parse(text, nullptr,
// false), for readers that treat every unreadable text alike).
nlohmann::json parse_or_discarded(std::string_view text);
nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text);
// A text this program stored itself: as parse_or_discarded, with containers past the limit read
// as null (prune_too_deep), so that a record stored before nesting was bounded stays readable.
nlohmann::json parse_stored_or_discarded(std::string_view text);

// A top-level object's members as written, duplicates included, with ordinary values inside; a
// text whose root is not an object gives that value as `root`.
struct TopLevelEntries {
  nlohmann::json root;
  bool root_is_object = false;
  std::vector<std::pair<std::string, nlohmann::json>> entries;
};
std::expected<TopLevelEntries, ParseError> parse_top_level_entries(std::string_view text);

}  // namespace corvalen::json_text
