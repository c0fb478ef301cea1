// A client as the page's add form sends it, for tests that add clients through the commands.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvalen::test {

// `name`, with a gender, birth date, phone and WeChat made from `n` (distinct for each n below
// 10000), an occupation, hobbies, an introduction and an empty note; `more` adds fields or
// replaces these.
nlohmann::json client_form(const std::string& name, int n, const nlohmann::json& more = nlohmann::json::object());

}  // namespace corvalen::test
