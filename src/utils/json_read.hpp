// Strict reading of JSON records that other programs send us (cloud replies, stored files): the
// text must be JSON with no object key given twice; a record's members are taken by name (with
// alternative spellings counting as one member), missing required members and wrong types fail,
// unknown members are skipped. Failure texts read like "missing field `salt`" or "invalid type:
// integer `5`, expected a string", so callers can put them behind their own sentence.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen::json_read {

// Parses `text` as one JSON value, refusing any object that names a key twice.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// The members of one JSON object read as a record named `type_name` (e.g. "struct SaltResponse").
class Record {
 public:
  // Fails with "invalid type: ..., expected struct X" when `value` is not an object.
  static std::expected<Record, std::string> of(const nlohmann::json& value, std::string_view type_name);

  // The member under one of `names`; "missing field `name`" when required and absent (null counts as
  // absent only for the optional forms); "duplicate field `name`" when two spellings are both present.
  std::expected<std::string, std::string> text(std::initializer_list<std::string_view> names) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::initializer_list<std::string_view> names) const;
  std::expected<std::int64_t, std::string> int64(std::initializer_list<std::string_view> names) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64(std::initializer_list<std::string_view> names) const;
  std::expected<bool, std::string> boolean(std::initializer_list<std::string_view> names) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::initializer_list<std::string_view> names) const;
  // The raw member (any JSON value), or none when absent.
  std::expected<const nlohmann::json*, std::string> member(std::initializer_list<std::string_view> names) const;

 private:
  explicit Record(const nlohmann::json& obj) : obj_(&obj) {}
  const nlohmann::json* obj_;
};

// "invalid type: <what v is>, expected <expected>".
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

}  // namespace corvalen::json_read
