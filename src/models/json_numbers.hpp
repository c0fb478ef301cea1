// Floating-point values in JSON records: the strict reader of 32-bit numbers for the field tables
// (models/record_fields; 64-bit ones are read by models/json_reader), and the writers that give each value in the shortest
// decimal form that reads back to the same value of its own width, a whole value keeping one
// decimal place (87 is written 87.0) and a value that is not finite written as null.
// Stateless and thread-safe.
#pragma once

#include "models/json_reader.hpp"

namespace corvalen::models {

// The JSON form of a 32-bit value: 0.1f is written 0.1, not as the wider value it widens to.
json_reader::OrderedJson f32_json(float v);
// The JSON form of a 64-bit value.
json_reader::OrderedJson f64_json(double v);

}  // namespace corvalen::models

namespace corvalen::models::json_reader {

template <>
struct JsonValue<float> {
  static constexpr std::string_view expected = "f32";
  // Any JSON number, narrowed to the nearest 32-bit value.
  static ReadError read(const Json& v, float& out);
  static OrderedJson write(float v) { return f32_json(v); }
};

}  // namespace corvalen::models::json_reader
