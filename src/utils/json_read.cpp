/*
 * Reads JSON strictly in two stages: text becomes a value without repeated keys, then typed
 * members are taken out of one object. The typed readers share one path: member finds the value,
 * read_optional checks its type, and require turns an empty result into a failure for the required
 * forms. Failures travel up as strings in std::expected. A Record holds only a pointer to its
 * object, so the parsed value must outlive it.
 */
#include "utils/json_read.hpp"

#include <set>

#include <fmt/format.h>

#include "commands/args.hpp"

namespace corvalen::json_read {
namespace {

using json = nlohmann::json;

}  // namespace

std::expected<json, std::string> parse_strict(std::string_view text) {
  // One key set per open object, innermost last, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // fails.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch);
    // Looked at only once parsing has ended, so a syntax error later in the text is reported
    // instead of the duplicate.
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", args_detail::describe(v), expected);
}

std::expected<Record, std::string> Record::of(const json& value, std::string_view type_name) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, type_name));
  return Record(value);
}

std::expected<const json*, std::string> Record::member(std::initializer_list<std::string_view> names) const {
  const json* found = nullptr;
  for (auto name : names) {
    auto it = obj_->find(name);
    if (it == obj_->end()) continue;
    // Two spellings clash even when their values are equal or null; the message names the first
    // spelling in the list.
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", *names.begin()));
    found = &*it;
  }
  // Null means absent; a JSON null gives a pointer to a null value.
  return found;
}

namespace {

template <typename T, typename Check>
std::expected<std::optional<T>, std::string> read_optional(const Record& r, std::initializer_list<std::string_view> names,
                                                            const char* expected, Check&& check) {
  auto m = r.member(names);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<T>{};
  // The check must come before get, which would silently convert between number types, such as 1.5
  // to 1.
  if (!check(**m)) return std::unexpected(invalid_type(**m, expected));
  return std::optional<T>((*m)->template get<T>());
}

template <typename T>
std::expected<T, std::string> require(std::expected<std::optional<T>, std::string> v, const Record& r,
                                      std::initializer_list<std::string_view> names) {
  if (!v) return std::unexpected(v.error());
  if (!*v) {
    // A present null of a required member is a type error, not a missing member.
    auto m = r.member(names);
    if (m && *m) return std::unexpected(invalid_type(**m, "a value"));
    return std::unexpected(fmt::format("missing field `{}`", *names.begin()));
  }
  return std::move(**v);
}

// The parser stores non-negative integers as unsigned, so these need the upper bound:
// 9223372036854775807 passes, 9223372036854775808 fails. A number written 5.0 is a float and fails
// too.
bool is_int64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> Record::optional_text(
    std::initializer_list<std::string_view> names) const {
  return read_optional<std::string>(*this, names, "a string", [](const json& v) { return v.is_string(); });
}

std::expected<std::string, std::string> Record::text(std::initializer_list<std::string_view> names) const {
  return require(optional_text(names), *this, names);
}

std::expected<std::optional<bool>, std::string> Record::optional_boolean(
    std::initializer_list<std::string_view> names) const {
  return read_optional<bool>(*this, names, "a boolean", [](const json& v) { return v.is_boolean(); });
}

std::expected<bool, std::string> Record::boolean(std::initializer_list<std::string_view> names) const {
  return require(optional_boolean(names), *this, names);
}

std::expected<std::optional<std::int64_t>, std::string> Record::optional_int64(
    std::initializer_list<std::string_view> names) const {
  return read_optional<std::int64_t>(*this, names, "i64", is_int64);
}

std::expected<std::int64_t, std::string> Record::int64(std::initializer_list<std::string_view> names) const {
  // For the name `n`, {} gives "missing field `n`", while {"n":null} gives an invalid type
  // failure.
  return require(optional_int64(names), *this, names);
}

}  // namespace corvalen::json_read
