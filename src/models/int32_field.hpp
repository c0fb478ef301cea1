// Signed 32-bit record fields: the JSON and row conversions of std::int32_t, for the few record
// members that the stored or sent form holds to 32 bits (a progress record's score change). A
// value beyond the range fails its read as a wrong type does.
#pragma once

#include <cstdint>

#include "models/json_reader.hpp"
#include "models/record_fields.hpp"

namespace corvalen::models {

namespace json_reader {

template <>
struct JsonValue<std::int32_t> {
  static constexpr std::string_view expected = "i32";
  // A JSON integer in the signed 32-bit range; any other integer is an invalid value; every other
  // kind is an invalid type.
  static ReadError read(const Json& v, std::int32_t& out);
  static OrderedJson write(std::int32_t v) { return v; }
};

}  // namespace json_reader

template <>
struct RowValue<std::int32_t> {
  // An INTEGER column whose value fits in 32 bits; a wider one fails the row.
  static ReadError read(const db::Statement& st, int col, std::int32_t& out);
};

}  // namespace corvalen::models
