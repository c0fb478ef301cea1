/*
 * Fills the add form with fixed values and ones derived from a number, then lays the caller's
 * fields over them.
 */
#include "support/client_form.hpp"

#include <fmt/format.h>

namespace corvalen::test {

nlohmann::json client_form(const std::string& name, int n, const nlohmann::json& more) {
  // n = 12 gives a male born 1992-04-12 with the phone 13800000012.
  nlohmann::json form = {{"name", name},
                         {"gender", n % 2 ? "female" : "male"},
                         {"birthDate", fmt::format("199{}-0{}-1{}", n % 10, 1 + n % 9, n % 10)},
                         {"phone", fmt::format("1380000{:04}", n)},
                         {"wechat", fmt::format("wx_client_{}", n)},
                         {"occupation", "会计"},
                         {"hobbies", "读书"},
                         {"selfIntro", "你好"},
                         {"matchmakerNote", ""}};
  // Comes last so that the caller's fields win; a nested object replaces the old value whole.
  form.update(more);
  return form;
}

}  // namespace corvalen::test
