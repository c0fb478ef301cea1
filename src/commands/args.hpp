// Reading a command's arguments from its JSON payload: one reader for every handler, producing the
// exact "invalid args" texts. Handlers read all their parameters first, in declaration order; the
// first one that cannot be read ends the command (ArgsError carries the reply text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/json_reader.hpp"

namespace corvalen {

class AppHandle;

// Thrown by the reader; the dispatcher turns it into the rejection text and nothing else runs.
class ArgsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments that cannot be read because a member is given twice in them, by argument key, each with
// the reader's cause ("duplicate field `{}`"): the key itself written twice in the argument object,
// or any object inside its value naming a member twice. Parsed JSON keeps only one value per key,
// so the shells note these while they parse the request (repeated_arguments in the dispatcher).
using RepeatedArguments = std::map<std::string, std::string, std::less<>>;

// The cause for refusing a text that is to name a file, or none. U+0000 cannot be part of a file
// name, and the system calls would take it as the end of the name and reach another file than the
// one given, so such a text is refused before anything touches the file system.
std::optional<std::string> path_text_refusal(std::string_view text);

namespace args_detail {

// Values are described as the JSON readers of the models describe them.
using models::json_reader::describe;

template <typename T>
struct Decode;

template <>
struct Decode<bool> {
  static constexpr const char* name = "a boolean";
  static std::optional<bool> get(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
  }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
  static constexpr const char* name = std::is_signed_v<T> ? "i64" : "u64";
  static std::optional<T> get(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::nullopt;
      return static_cast<T>(i);
    }
    return std::nullopt;
  }
};

template <>
struct Decode<double> {
  static constexpr const char* name = "f64";
  static std::optional<double> get(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  }
};

template <>
struct Decode<std::string> {
  static constexpr const char* name = "a string";
  static std::optional<std::string> get(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  }
};

template <>
struct Decode<nlohmann::json> {
  static constexpr const char* name = "any value";
  static std::optional<nlohmann::json> get(const nlohmann::json& v) { return v; }
};

template <typename T>
struct Decode<std::vector<T>> {
  static constexpr const char* name = "a sequence";
  static std::optional<std::vector<T>> get(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto d = Decode<T>::get(e);
      if (!d) return std::nullopt;
      out.push_back(std::move(*d));
    }
    return out;
  }
};

}  // namespace args_detail

// The argument object of one invocation.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& payload, bool bytes_payload,
       const RepeatedArguments* repeated = nullptr)
      : command_(command), payload_(payload), bytes_(bytes_payload), repeated_(repeated) {}

  // A required argument; missing, null or of the wrong type is an ArgsError.
  template <typename T>
  T required(std::string_view key) const {
    const nlohmann::json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return decode<T>(key, *v);
  }

  // An optional argument: missing or null is empty; present and of the wrong type is an ArgsError.
  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode<T>(key, *v);
  }

  // A required list of at most `max_entries` entries; a longer one is an ArgsError ("invalid length
  // {n}, expected at most {max} entries"), refused before any entry is decoded.
  template <typename T>
  std::vector<T> required_list(std::string_view key, std::size_t max_entries) const {
    const nlohmann::json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    check_entries(key, *v, max_entries);
    return decode<std::vector<T>>(key, *v);
  }

  // A required list of lists: at most `max_rows` lists of at most `max_entries` entries each.
  template <typename T>
  std::vector<std::vector<T>> required_table(std::string_view key, std::size_t max_rows, std::size_t max_entries) const {
    const nlohmann::json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    check_entries(key, *v, max_rows);
    if (v->is_array()) {
      for (const auto& row : *v) check_entries(key, row, max_entries);
    }
    return decode<std::vector<std::vector<T>>>(key, *v);
  }

  // An optional list, bounded as required_list.
  template <typename T>
  std::optional<std::vector<T>> optional_list(std::string_view key, std::size_t max_entries) const {
    const nlohmann::json* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    check_entries(key, *v, max_entries);
    return decode<std::vector<T>>(key, *v);
  }

  // A list read by a custom reader (as required_with), refused as required_list when it holds more
  // than `max_entries` entries.
  template <typename F>
  auto required_list_with(std::string_view key, std::size_t max_entries, F&& f) const {
    const nlohmann::json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    check_entries(key, *v, max_entries);
    auto r = f(*v);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

  // Fails for `key` when `v` is a list of more than `max_entries` entries (for lists inside lists).
  void check_entries(std::string_view key, const nlohmann::json& v, std::size_t max_entries) const {
    if (v.is_array() && v.size() > max_entries) {
      fail(key, fmt::format("invalid length {}, expected at most {} entries", v.size(), max_entries));
    }
  }

  // A required text that names a file: as required<std::string>, and refused with
  // path_text_refusal's cause when it holds U+0000.
  std::string required_path(std::string_view key) const {
    auto text = required<std::string>(key);
    if (auto refusal = path_text_refusal(text)) fail(key, *refusal);
    return text;
  }

  // A required list of texts that name files, bounded as required_list; the first entry holding
  // U+0000 refuses the list with the text of required_path.
  std::vector<std::string> required_path_list(std::string_view key, std::size_t max_entries) const {
    auto paths = required_list<std::string>(key, max_entries);
    refuse_nul_paths(key, paths);
    return paths;
  }

  // An optional list of texts that name files, bounded and refused as required_path_list.
  std::optional<std::vector<std::string>> optional_path_list(std::string_view key, std::size_t max_entries) const {
    auto paths = optional_list<std::string>(key, max_entries);
    if (paths) refuse_nul_paths(key, *paths);
    return paths;
  }

  // Fails for `key` with path_text_refusal's cause when an entry of `paths` holds U+0000 (for path
  // lists read inside a larger argument).
  void refuse_nul_paths(std::string_view key, const std::vector<std::string>& paths) const {
    for (const auto& path : paths) {
      if (auto refusal = path_text_refusal(path)) fail(key, *refusal);
    }
  }

  // An argument decoded by a custom reader `f(const json&) -> std::expected<T, std::string>`;
  // its failure text becomes the cause.
  template <typename F>
  auto required_with(std::string_view key, F&& f) const {
    const nlohmann::json* v = lookup(key);
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    auto r = f(*v);
    if (!r) fail(key, r.error());
    return std::move(*r);
  }

  const nlohmann::json& payload() const { return payload_; }
  std::string_view command() const { return command_; }

  [[noreturn]] void fail(std::string_view key, std::string_view cause) const {
    throw ArgsError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
  }

 private:
  const nlohmann::json* lookup(std::string_view key) const {
    if (bytes_) {
      fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            command_, key));
    }
    if (repeated_) {
      if (auto r = repeated_->find(key); r != repeated_->end()) fail(key, r->second);
    }
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    if (it == payload_.end()) return nullptr;
    return &*it;
  }

  template <typename T>
  T decode(std::string_view key, const nlohmann::json& v) const {
    auto d = args_detail::Decode<T>::get(v);
    if (!d) {
      fail(key, fmt::format("invalid type: {}, expected {}", args_detail::describe(v),
                            args_detail::Decode<T>::name));
    }
    return std::move(*d);
  }

  std::string_view command_;
  const nlohmann::json& payload_;
  bool bytes_;
  const RepeatedArguments* repeated_;
};

}  // namespace corvalen
