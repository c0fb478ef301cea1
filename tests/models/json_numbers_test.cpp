/*
 * Pins the text of numbers in JSON: the shortest decimal that reads back to the same value at the
 * given width, a trailing .0 on whole values, and null for NaN and infinities, which JSON cannot
 * express.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/json_numbers.hpp"

namespace corvalen::models {
namespace {

TEST(JsonNumbers, ShortestFormOfEachWidthWholeValuesWithAPoint) {
  struct Case {
    float value;
    const char* text;
  };
  const Case f32[] = {
      {0.1f, "0.1"},   {87.0f, "87.0"}, {-3.9f, "-3.9"}, {0.0f, "0.0"}, {6.5f, "6.5"},
      {1.0f / 3.0f, "0.33333334"},     {16777216.0f, "16777216.0"},   {3.9999998f, "3.9999998"},
  };
  for (const auto& c : f32) EXPECT_EQ(f32_json(c.value).dump(), c.text) << c.text;
  EXPECT_EQ(f32_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  EXPECT_EQ(f32_json(-std::numeric_limits<float>::infinity()).dump(), "null");

  EXPECT_EQ(f64_json(87.0).dump(), "87.0");
  EXPECT_EQ(f64_json(0.1).dump(), "0.1");
  // The same 0.1f widened to double shows its extra digits, which is why 32-bit values need their
  // own function.
  EXPECT_EQ(f64_json(static_cast<double>(0.1f)).dump(), "0.10000000149011612");
  EXPECT_EQ(f64_json(std::numeric_limits<double>::infinity()).dump(), "null");
}

}  // namespace
}  // namespace corvalen::models
