// Texts about clients for AI prompts: the age of a client as text, one labelled line
// of a client's profile, and the compact JSON brief of a list of candidates. The name appears only
// masked and no contact value is read. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/member.hpp"
#include "utils/age.hpp"

namespace corvalen {

// The age in full years on `today` as decimal text (age_in_full_years, the program's one age
// rule); "未知" for no date or one that gives no age.
std::string age_from_birth_date(std::optional<std::string_view> birth_date, const LocalDate& today);
// The same on today's local date.
std::string age_from_birth_date(std::optional<std::string_view> birth_date);

// The text value of `key` in the JSON object `json_text`; empty for anything else. Never fails.
std::string json_string_field(const std::optional<std::string>& json_text, std::string_view key);

// "称谓：{}，性别：{}，年龄：{}岁，身高：{}cm，学历：{}，年收入：{}万，城市：{}，婚史：{}，有房：{}，有车：{}，
// 核心择偶要求：{}，其他要求：{}，个人介绍：{}，三观：{}" of one member ("未知", "否" and "无" for what is
// missing).
std::string format_client_profile_text(const models::Member& member);

// The compact JSON array of the candidates' briefs in list order, each object's keys in byte
// order ("age" ... "values", "candidateId" the member's id); "[]" when it cannot be written.
std::string candidate_brief_json(const std::vector<models::Member>& members);

}  // namespace corvalen
