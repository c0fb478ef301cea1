// The JSON Schemas that language-model replies must satisfy before the application hands them on
// (the client profile, the spreadsheet column mapping, the avatar judgement), and the two checks
// of a reply against one: strict (any violation fails) and lenient (disallowed properties removed,
// invalid ones set to null, then checked again). The validator covers the keywords these schemas
// use and words each violation as the message table of the profile contract does. The profile
// schema and its field set are built once and shared; everything here is safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen {

// One violation: the JSON Pointer of the offending value ("" for the root) and the message; for
// an object with undeclared members under "additionalProperties": false, their names as well.
struct SchemaViolation {
  std::string instance_path;
  std::string message;
  std::vector<std::string> unexpected_properties{};
};

// A compiled schema of the keywords type, properties, additionalProperties (a boolean),
// patternProperties, required, enum, maxLength, minimum, maximum, pattern, anyOf, items, maxItems.
class JsonSchema {
 public:
  // Compiles a schema document; fails on a keyword outside that set or a malformed value.
  static std::expected<JsonSchema, std::string> compile(const nlohmann::ordered_json& schema);
  // Every violation of `instance`, in the order the schema's keywords are checked.
  std::vector<SchemaViolation> validate(const nlohmann::json& instance) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// The compiled client-profile schema (models/client_profile_schema), one instance for the process.
const JsonSchema& client_profile_schema();
// The 67 property names of the client-profile schema, one instance for the process.
const std::set<std::string>& profile_schema_field_set();
// Every property name a string: any name, values only strings.
const JsonSchema& excel_mapping_schema();
// {"isRealPerson": boolean (required), "appearanceDescription": string of at most 200 or null}.
const JsonSchema& avatar_schema();

// Succeeds when `value` satisfies `schema`; otherwise "LLM 输出校验失败（共 {} 个错误）：\n{}" with
// one "字段 '{path}': {message}" line per violation.
std::expected<void, std::string> validate_llm_output_strict(const JsonSchema& schema, const nlohmann::json& value);

struct LenientResult {
  nlohmann::json value;               // the repaired copy
  std::vector<std::string> degraded;  // names set to null or removed, each once
};

// A copy of `value` repaired in at most three passes; fails with
// "LLM 输出校验失败，降级后仍有 {} 个错误：\n{}" when violations remain.
std::expected<LenientResult, std::string> validate_llm_output_lenient(const JsonSchema& schema,
                                                                     const nlohmann::json& value);

}  // namespace corvalen
