// The client-profile schema text: the JSON Schema (67 properties, all optional and nullable) that a
// language model's reading of a client profile must satisfy. The reply validator compiles it
// (commands/ai_common/llm_validator) and the cloud stand-in's model answers with its field set.
// A constant; safe from any thread.
#pragma once

#include <string_view>

namespace corvalen::models {

// The stored client-profile schema text.
std::string_view client_profile_schema_text();

}  // namespace corvalen::models
