// The file credential store's file read on its own (the store reads it through this after taking
// its lock). Pure function; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen::platform {

// The text of the file backend's file read as its shape: a JSON object of services, each an object
// of accounts with a text secret; "凭据文件已损坏（...）" naming the first thing that is not.
std::expected<nlohmann::json, std::string> parse_credential_file(std::string_view text);

}  // namespace corvalen::platform
