// What several AI features share around their prompts: the one-line masked profile of a client
// that match prompts carry (the name only as surname and form of address, no contact value), and
// the cutting of a JSON array out of a model reply with text around it. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalen {

// The nine profile values of one member that match prompts show, as the pair reads load them.
struct DeepProfileRow {
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date;
  std::optional<std::int64_t> height;
  std::optional<std::string> highest_education;
  std::optional<std::int64_t> annual_income;
  std::optional<std::string> current_residence;
  std::optional<std::string> core_requirements;
  std::optional<std::string> self_intro;
};

// "称谓：{}，性别：{}，年龄：{}岁，身高：{}cm，学历：{}，年收入：{}万，城市：{}，核心择偶诉求：{}，个人介绍：{}"
// with the masked name, 女/男, the age and the six values, "未知" for each one missing. Never fails.
std::string format_masked_profile_text(const DeepProfileRow& row);

// The part of `reply` from its first "[" to its last "]", both included; none when either is
// missing or the last "]" comes before the first "[". The part is not checked to be JSON.
std::optional<std::string_view> extract_json_array(std::string_view reply);

}  // namespace corvalen
