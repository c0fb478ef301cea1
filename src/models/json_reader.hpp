// Strict conversion of JSON values into the typed fields of records, with the error texts the page
// and the tests rely on ("invalid type: {}, expected {}", "missing field `{}`", ...). The record
// layer (models/record_fields) builds whole records from these; nothing here knows a record.
// Also a parse of JSON text that keeps every key of the top-level object as written, duplicates
// included, which a parsed nlohmann value cannot (its objects hold each key once), and the strict
// reading of records that other programs send us (cloud replies, stored files): no object key given
// twice anywhere, members taken by name with alternative spellings counting as one member.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen::models::json_reader {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A conversion failure: the message, or nothing on success.
using ReadError = std::optional<std::string>;

// A found value as the readers name it: "integer `5`", "floating point `170.5`", "string \"170\""
// (a long text cut at a character boundary, with "..."), "boolean `true`", "null", "sequence" or
// "map". The command argument reader describes values the same way.
std::string describe(const Json& v);
// "invalid type: {found}, expected {expected}", the found value as describe() gives it.
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: integer `{}`, expected {}" for an unsigned integer beyond the expected range.
std::string invalid_value_integer(std::uint64_t found, std::string_view expected);
// "invalid length {}, expected {}".
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);    // "missing field `{}`"
std::string duplicate_field(std::string_view key);  // "duplicate field `{}`"

// The compact JSON text of a value: no white space, UTF-8 written as it is, and invalid UTF-8
// replaced rather than thrown, so that writing a record never fails.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// One field type's strict conversion. `read` stores the value or returns the error; `write`
// gives the JSON form. Defined for std::int64_t, double, std::string, bool, std::vector<std::string>
// and std::optional of each (null is the absent value).
template <typename T>
struct JsonValue;

template <>
struct JsonValue<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  // A JSON integer in the signed 64-bit range; a larger one is an invalid value; a fraction,
  // an exponent, a string of digits and every other kind are an invalid type.
  static ReadError read(const Json& v, std::int64_t& out);
  static OrderedJson write(std::int64_t v) { return v; }
};

template <>
struct JsonValue<double> {
  static constexpr std::string_view expected = "f64";
  // Any JSON number; an integer is taken as its floating-point value. Written as a number, or
  // null when it is not finite (JSON has no form for it).
  static ReadError read(const Json& v, double& out);
  static OrderedJson write(double v);
};

template <>
struct JsonValue<std::string> {
  static constexpr std::string_view expected = "a string";
  static ReadError read(const Json& v, std::string& out);
  static OrderedJson write(const std::string& v) { return v; }
};

template <>
struct JsonValue<bool> {
  static constexpr std::string_view expected = "a boolean";
  // true or false only; 0 and 1 are an invalid type.
  static ReadError read(const Json& v, bool& out);
  static OrderedJson write(bool v) { return v; }
};

template <>
struct JsonValue<std::vector<std::string>> {
  static constexpr std::string_view expected = "a sequence";
  static ReadError read(const Json& v, std::vector<std::string>& out);
  static OrderedJson write(const std::vector<std::string>& v);
};

template <typename T>
struct JsonValue<std::optional<T>> {
  static constexpr std::string_view expected = JsonValue<T>::expected;
  static ReadError read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto e = JsonValue<T>::read(v, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
  }
  static OrderedJson write(const std::optional<T>& v) { return v ? JsonValue<T>::write(*v) : OrderedJson(nullptr); }
};

// The top-level entries of a JSON text, every key kept in document order (duplicates too).
// Nested values are ordinary parsed values.
struct ParsedText {
  Json root;                                      // the value itself when it is not an object
  bool root_is_object = false;
  std::vector<std::pair<std::string, Json>> entries;  // the object's keys as written
};

// Parses `text`; a syntax error gives the parser's message.
std::expected<ParsedText, std::string> parse_keeping_duplicates(std::string_view text);

// One member written twice in a JSON text: the keys that lead from the root to the object naming
// it (elements of arrays add no key), and the member's name.
struct DuplicateMember {
  std::vector<std::string> path;
  std::string key;
};

// A parsed value, where a member written twice keeps its last value as with the ordinary parser,
// and every such repetition in document order.
struct ParsedNotingDuplicates {
  Json value;
  std::vector<DuplicateMember> duplicates;
};

// Parses `text` as one JSON value and notes every object, at any depth, that names a key twice; a
// syntax error gives the parser's message.
std::expected<ParsedNotingDuplicates, std::string> parse_noting_duplicates(std::string_view text);

// Parses `text` as one JSON value, refusing any object, at any depth, that names a key twice
// ("duplicate field `{}`" with the first such key).
std::expected<Json, std::string> parse_strict(std::string_view text);

// Lenient readers of one member of an object, for the page's objects and the peers' payloads,
// whose members are taken when they have the kind wanted and skipped otherwise: none when `value`
// is not an object, the member is absent, or it has another kind.
// The member when it is a JSON text, the empty text included.
std::optional<std::string> json_str_field_with_empty(const Json& value, std::string_view key);
// The member when it is a JSON text (the empty text included), else `fallback`.
std::string json_str_or(const Json& value, std::string_view key, std::string_view fallback);
// The member when it is a JSON boolean.
std::optional<bool> json_bool_field(const Json& value, std::string_view key);
// The member when it is a JSON text that is not empty (not trimmed: "  " is taken).
std::optional<std::string> json_nonempty_str_field(const Json& value, std::string_view key);
// The member when it is a JSON integer in the signed 64-bit range (a fraction, a larger integer, a
// text of digits are none).
std::optional<std::int64_t> json_i64_field(const Json& value, std::string_view key);

// The members of one JSON object read as a record named `type_name` (e.g. "struct SaltResponse"),
// with the conversions of JsonValue. Unknown members are skipped.
class Record {
 public:
  // Fails with "invalid type: ..., expected struct X" when `value` is not an object.
  static std::expected<Record, std::string> of(const Json& value, std::string_view type_name);

  // The member under one of `names`, or none when absent; "duplicate field `{first name}`" when two
  // spellings are both present.
  std::expected<const Json*, std::string> member(std::initializer_list<std::string_view> names) const;

  // A required member: "missing field `{first name}`" when absent; a present null is a wrong type.
  template <typename T>
  std::expected<T, std::string> required(std::initializer_list<std::string_view> names) const {
    auto m = member(names);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(missing_field(*names.begin()));
    T out{};
    if (auto e = JsonValue<T>::read(**m, out)) return std::unexpected(*e);
    return out;
  }
  // An optional member: absent and null both give none.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::initializer_list<std::string_view> names) const {
    auto m = member(names);
    if (!m) return std::unexpected(m.error());
    std::optional<T> out;
    if (*m) {
      if (auto e = JsonValue<std::optional<T>>::read(**m, out)) return std::unexpected(*e);
    }
    return out;
  }

  auto text(std::initializer_list<std::string_view> n) const { return required<std::string>(n); }
  auto optional_text(std::initializer_list<std::string_view> n) const { return optional<std::string>(n); }
  auto int64(std::initializer_list<std::string_view> n) const { return required<std::int64_t>(n); }
  auto optional_int64(std::initializer_list<std::string_view> n) const { return optional<std::int64_t>(n); }
  auto boolean(std::initializer_list<std::string_view> n) const { return required<bool>(n); }
  auto optional_boolean(std::initializer_list<std::string_view> n) const { return optional<bool>(n); }

 private:
  explicit Record(const Json& obj) : obj_(&obj) {}
  const Json* obj_;
};

}  // namespace corvalen::models::json_reader
