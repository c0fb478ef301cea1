/*
 * Builds the prompt line for one member from a loaded profile row and cuts an array out of a model
 * reply by position alone, without parsing it.
 */
#include "commands/ai_common/prompt_text.hpp"

#include <fmt/format.h>

#include "domain/masking.hpp"
#include "commands/matchmaker_dashboard.hpp"
#include "models/enums.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kUnknown = "未知";

std::string or_unknown(const std::optional<std::string>& v) { return v ? *v : std::string(kUnknown); }
std::string or_unknown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(kUnknown); }

}  // namespace

std::string format_masked_profile_text(const DeepProfileRow& row) {
  std::string_view gender = models::parse_gender(row.gender) == models::Gender::Female ? "女" : "男";
  std::optional<std::string_view> birth;
  // The view points into `row` and copies nothing, so it is usable only while `row` is alive.
  if (row.birth_date) birth = *row.birth_date;
  return fmt::format("称谓：{}，性别：{}，年龄：{}岁，身高：{}cm，学历：{}，年收入：{}万，城市：{}，核心择偶诉求：{}，个人介绍：{}",
                     mask_client_name(row.name, row.gender), gender, age_from_birth_date(birth),
                     or_unknown(row.height), or_unknown(row.highest_education), or_unknown(row.annual_income),
                     or_unknown(row.current_residence), or_unknown(row.core_requirements),
                     or_unknown(row.self_intro));
}

// The outermost brackets decide: "a [1] or [2] b" gives "[1] or [2]", and "] [" gives none. The
// result is a view into the caller's text, which must outlive it.
std::optional<std::string_view> extract_json_array(std::string_view reply) {
  std::size_t first = reply.find('[');
  std::size_t last = reply.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return reply.substr(first, last - first + 1);
}

}  // namespace corvalen
