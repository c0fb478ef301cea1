#include "models/json_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace corvalen::models {

json_reader::OrderedJson f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The JSON writer prints doubles in their shortest form. The double nearest to the float's own
  // shortest text prints as that same text, so the reply shows the float's digits.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
  if (ec != std::errc()) return static_cast<double>(v);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

json_reader::OrderedJson f64_json(double v) { return json_reader::JsonValue<double>::write(v); }

}  // namespace corvalen::models

namespace corvalen::models::json_reader {

ReadError JsonValue<float>::read(const Json& v, float& out) {
  if (!v.is_number()) return invalid_type(v, expected);
  if (v.is_number_unsigned()) out = static_cast<float>(v.get<std::uint64_t>());
  else if (v.is_number_integer()) out = static_cast<float>(v.get<std::int64_t>());
  else out = static_cast<float>(v.get<double>());
  return std::nullopt;
}

}  // namespace corvalen::models::json_reader
