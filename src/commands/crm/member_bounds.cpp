#include "commands/crm/member_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "commands/text_bounds.hpp"
#include "models/member_fields.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

// The text fields of a member input in the order they are looked at: the columns' texts (with the
// import's other name of the education beside it), then the extended profile and the mate
// preferences, each with its bound.
struct TextField {
  std::string_view key;
  bool is_short;
};

const std::vector<TextField>& text_fields() {
  static const std::vector<TextField> fields = [] {
    std::vector<TextField> out;
    for (const auto& f : models::member_field_names()) {
      if (f.column.empty() || f.bound == models::MemberFieldBound::None) continue;
      const bool is_short = f.bound == models::MemberFieldBound::Short;
      out.push_back({f.key, is_short});
      if (f.key == "highestEducation") out.push_back({models::kImportEducationKey, is_short});
    }
    for (auto keys : {models::extra_profile_keys(), models::mate_preference_keys()}) {
      for (std::string_view key : keys) {
        out.push_back({key, models::member_field_by_key(key)->bound == models::MemberFieldBound::Short});
      }
    }
    return out;
  }();
  return fields;
}

// What a value holds: its characters, and the entries of the lists and objects in it (a member's
// key counts as characters too). An entry is a value that is no list or object, or an empty one:
// a list inside a list counts by its own entries, so that a deep chain of lists (as a record
// stored at the nesting limit holds) is one entry, and many short lists are many. Stops counting
// once either is past its bound.
struct Measure {
  std::size_t chars = 0;
  std::size_t entries = 0;
};

void measure(const nlohmann::json& value, Measure& m, std::size_t max_chars, bool in_list) {
  if (m.chars > max_chars || m.entries > kMemberListEntries) return;
  const bool container = value.is_array() || value.is_object();
  if (in_list && (!container || value.empty())) ++m.entries;
  if (value.is_string()) {
    m.chars += text::char_count(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const auto& item : value) measure(item, m, max_chars, true);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      m.chars += text::char_count(key);
      measure(item, m, max_chars, true);
    }
  }
}

// The numbers of a record, each with the range its input on the client form takes. An income has
// no top of its own there: its top is the largest whole number the page holds exactly.
struct NumberBound {
  std::string_view key;
  std::int64_t min;
  std::int64_t max;
};
constexpr std::int64_t kLargestPageWhole = 9007199254740991;  // 2^53 - 1
constexpr std::array<NumberBound, 10> kNumberBounds = {{
    {"height", 140, 220},
    {"weight", 30, 200},
    {"annualIncome", 0, kLargestPageWhole},
    {"mateAgeMin", 18, 80},
    {"mateAgeMax", 18, 80},
    {"mateHeightMin", 140, 220},
    {"mateHeightMax", 140, 220},
    {"mateWeightMin", 30, 200},
    {"mateWeightMax", 30, 200},
    {"mateIncomeMin", 0, kLargestPageWhole},
}};

// Whether `value` is a JSON integer within [min, max] (a parsed non-negative integer may be held
// unsigned, past the signed range too).
bool whole_within(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return (min <= 0 || n >= static_cast<std::uint64_t>(min)) && n <= static_cast<std::uint64_t>(max);
  }
  if (!value.is_number_integer()) return false;
  const auto n = value.get<std::int64_t>();
  return n >= min && n <= max;
}

// A number that is given (null is none) but is no whole number within its range: a fraction, an
// integer past the range or past 64 bits, a text, would otherwise be stored as nothing.
std::optional<AppError> number_refusal(const nlohmann::json& data, const NumberBound& bound) {
  auto it = data.find(bound.key);
  if (it == data.end() || it->is_null() || whole_within(*it, bound.min, bound.max)) return std::nullopt;
  return AppError::unknown(
      fmt::format("{}应为 {} 到 {} 之间的整数", models::member_field_label(bound.key), bound.min, bound.max));
}

std::optional<AppError> field_refusal(const nlohmann::json& data, std::string_view key, bool is_short) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const std::size_t max_chars = is_short ? kMemberShortTextChars : kMemberFreeTextChars;
  Measure m;
  measure(*it, m, max_chars, false);
  if (m.entries > kMemberListEntries) return text_bounds::too_many_entries(models::member_field_label(key), kMemberListEntries);
  if (m.chars > max_chars) return text_bounds::too_long(models::member_field_label(key), max_chars);
  return std::nullopt;
}

}  // namespace

std::optional<AppError> member_input_refusal(const nlohmann::json& data, const nlohmann::json* stored) {
  if (!data.is_object()) return std::nullopt;
  auto unchanged = [&](std::string_view key) {
    if (stored == nullptr || !stored->is_object()) return false;
    auto was = stored->find(key);
    return was != stored->end() && *was == data.at(key);
  };
  for (const TextField& field : text_fields()) {
    auto refusal = field_refusal(data, field.key, field.is_short);
    if (refusal && !unchanged(field.key)) return refusal;
  }
  for (const NumberBound& bound : kNumberBounds) {
    auto refusal = number_refusal(data, bound);
    if (refusal && !unchanged(bound.key)) return refusal;
  }
  return std::nullopt;
}

}  // namespace corvalen
