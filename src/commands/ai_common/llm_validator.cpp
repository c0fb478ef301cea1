/*
 * Compiles a limited set of JSON Schema keywords into a tree of nodes and checks model replies
 * against it. `compile_node` builds the tree from the schema text, and `check` walks tree and
 * value together, gathering violations with the path of each. The fixed schemas are compiled on
 * first use and kept for the life of the process. The strict check turns violations into a
 * message, while the lenient one uses their paths to null or remove top-level members and then
 * validates again.
 */
#include "commands/ai_common/llm_validator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "models/client_profile_schema.hpp"
#include "models/json_reader.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace corvalen {

using nlohmann::json;
using nlohmann::ordered_json;

// One compiled schema level. Nodes are shared as const once built, so a schema can be copied
// cheaply and read from several threads. An unset optional or empty list means the keyword is
// absent and puts no limit on the value.
struct JsonSchema::Node {
  std::vector<std::string> types;  // empty: any type
  // A list rather than a map, so violations come out in the order in which the schema declares its
  // properties.
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> properties;
  struct PatternProperty {
    std::string pattern;
    // Searched for anywhere in the member name, so a pattern meant for the whole name needs its
    // own ^ and $.
    std::shared_ptr<const RE2> regex;
    std::shared_ptr<const Node> schema;
  };
  std::vector<PatternProperty> pattern_properties;
  // Unset acts like true: undeclared members are reported just when this is false.
  std::optional<bool> additional_properties;
  std::vector<std::string> required;
  std::optional<ordered_json> enum_values;
  std::optional<std::uint64_t> max_length;
  // The limits stay JSON values so that a message can print them as numbers of their original
  // kind; the comparison itself uses double.
  std::optional<ordered_json> minimum;
  std::optional<ordered_json> maximum;
  std::optional<std::string> pattern;
  std::shared_ptr<const RE2> pattern_regex;
  std::vector<std::shared_ptr<const Node>> any_of;
  std::shared_ptr<const Node> items;
  std::optional<std::uint64_t> max_items;
};

namespace {

constexpr std::string_view kLog = "corvalen::llm_validator";

using Node = JsonSchema::Node;
using NodePtr = std::shared_ptr<const Node>;

constexpr std::string_view kTypeNames[] = {"null", "boolean", "object", "array", "number", "integer", "string"};

bool known_type(std::string_view t) {
  for (auto n : kTypeNames)
    if (n == t) return true;
  return false;
}

std::expected<std::shared_ptr<const RE2>, std::string> compile_regex(const std::string& pattern) {
  RE2::Options options;
  // The error goes back to the caller as text, so RE2's own logging is turned off. RE2 has no
  // lookaround or backreferences, and a pattern using them is refused here.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return std::unexpected(fmt::format("pattern {}: {}", pattern, re->error()));
  return re;
}

std::expected<std::uint64_t, std::string> count_of(const ordered_json& v, std::string_view keyword) {
  // Parsing text such as 200 gives an unsigned number. Negative numbers and 200.0 are refused, and
  // so is a signed value, such as one put into the JSON from a C++ int.
  if (!v.is_number_unsigned()) return std::unexpected(fmt::format("{} needs a non-negative integer", keyword));
  return v.get<std::uint64_t>();
}

// Calls itself for each nested schema and gives up at the first error, so a schema is compiled
// completely or not at all.
std::expected<NodePtr, std::string> compile_node(const ordered_json& schema) {
  if (!schema.is_object()) return std::unexpected("a schema must be an object");
  auto node = std::make_shared<Node>();
  for (const auto& [key, value] : schema.items()) {
    if (key == "type") {
      std::vector<std::string> types;
      if (value.is_string()) types.push_back(value.get<std::string>());
      else if (value.is_array())
        for (const auto& t : value) {
          if (!t.is_string()) return std::unexpected("type names must be texts");
          types.push_back(t.get<std::string>());
        }
      for (const auto& t : types)
        if (!known_type(t)) return std::unexpected("unknown type " + t);
      // Also catches a "type" that is neither a text nor an array, since such a value leaves the
      // list empty.
      if (types.empty()) return std::unexpected("type needs at least one name");
      node->types = std::move(types);
    } else if (key == "properties" || key == "patternProperties") {
      if (!value.is_object()) return std::unexpected(key + " needs an object");
      for (const auto& [name, sub] : value.items()) {
        auto compiled = compile_node(sub);
        if (!compiled) return std::unexpected(compiled.error());
        if (key == "properties") {
          // A name may match both a declared property and a pattern; `check` then applies both
          // schemas to the value.
          node->properties.emplace_back(name, *compiled);
        } else {
          auto re = compile_regex(name);
          if (!re) return std::unexpected(re.error());
          node->pattern_properties.push_back({name, *re, *compiled});
        }
      }
    } else if (key == "additionalProperties") {
      // The schema form of this keyword is not supported, just true and false.
      if (!value.is_boolean()) return std::unexpected("additionalProperties must be a boolean");
      node->additional_properties = value.get<bool>();
    } else if (key == "required") {
      if (!value.is_array()) return std::unexpected("required needs an array");
      for (const auto& r : value) {
        if (!r.is_string()) return std::unexpected("required names must be texts");
        node->required.push_back(r.get<std::string>());
      }
    } else if (key == "enum") {
      if (!value.is_array() || value.empty()) return std::unexpected("enum needs a non-empty array");
      node->enum_values = value;
    } else if (key == "maxLength" || key == "maxItems") {
      auto n = count_of(value, key);
      if (!n) return std::unexpected(n.error());
      (key == "maxLength" ? node->max_length : node->max_items) = *n;
    } else if (key == "minimum" || key == "maximum") {
      if (!value.is_number()) return std::unexpected(key + " needs a number");
      (key == "minimum" ? node->minimum : node->maximum) = value;
    } else if (key == "pattern") {
      if (!value.is_string()) return std::unexpected("pattern needs a text");
      auto re = compile_regex(value.get<std::string>());
      if (!re) return std::unexpected(re.error());
      node->pattern = value.get<std::string>();
      node->pattern_regex = *re;
    } else if (key == "anyOf") {
      if (!value.is_array() || value.empty()) return std::unexpected("anyOf needs a non-empty array");
      for (const auto& sub : value) {
        auto compiled = compile_node(sub);
        if (!compiled) return std::unexpected(compiled.error());
        node->any_of.push_back(*compiled);
      }
    } else if (key == "items") {
      // One schema for all elements. An array of schemas is refused by the object test at the
      // start of the nested call.
      auto compiled = compile_node(value);
      if (!compiled) return std::unexpected(compiled.error());
      node->items = *compiled;
    } else {
      // A keyword that is not handled is an error, so a rule cannot be dropped silently. This
      // includes purely descriptive ones such as "title". A new keyword needs a branch here and,
      // if it restricts values, a test in `check`.
      return std::unexpected("unsupported keyword " + key);
    }
  }
  return node;
}

bool has_type(const json& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  // Integers count as numbers too. The names accepted by `known_type` are handled one by one
  // above, which leaves "integer" for the rest of the function.
  if (type == "number") return v.is_number();
  // A whole number written with a fraction part of zero counts as an integer too.
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // 3.0 passes and 3.5 does not. The finite test is needed because truncating infinity gives
  // infinity again, which would pass the comparison.
  return std::isfinite(d) && std::trunc(d) == d;
}

// Escapes a name for use in a JSON Pointer path, so that a slash inside a name is not read as a
// level: "a/b~c" becomes "a~1b~0c". Working character by character keeps the "~" of an inserted
// escape from being escaped again.
std::string pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string compact(const json& v) { return models::json_reader::dump_compact(v); }
std::string compact(const ordered_json& v) { return models::json_reader::dump_compact(v); }

std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

bool equal_json(const json& instance, const ordered_json& option) {
  // Numbers compare by value (1 and 1.0 are equal), everything else structurally.
  return instance == json::parse(option.dump());
}

// Adds to `out` and goes on after a violation, so one run shows all the faults it finds, and one
// value may be reported more than once. The tests for strings, numbers, arrays and objects apply
// to values of that kind alone: with types string and null and a `maxLength`, null passes.
void check(const Node& node, const json& v, const std::string& path, std::vector<SchemaViolation>& out) {
  auto report = [&](std::string message) { out.push_back({path, std::move(message), {}}); };

  if (!node.types.empty()) {
    bool matches = false;
    for (const auto& t : node.types) matches = matches || has_type(v, t);
    if (!matches) {
      if (node.types.size() == 1) {
        report(fmt::format("{} is not of type \"{}\"", compact(v), node.types[0]));
      } else {
        std::string names;
        for (const auto& t : node.types) names += (names.empty() ? "" : ", ") + fmt::format("\"{}\"", t);
        report(fmt::format("{} is not of types {}", compact(v), names));
      }
    }
  }
  // Independent of the type test: null passes an enum just when the list itself contains null,
  // even if the type allows it.
  if (node.enum_values) {
    bool found = false;
    for (const auto& option : *node.enum_values) found = found || equal_json(v, option);
    if (!found) report(fmt::format("{} is not one of {}", compact(v), compact(*node.enum_values)));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Counts characters, not bytes, so a Chinese text is not charged three for each character.
    if (node.max_length && text::char_count(s) > *node.max_length)
      report(fmt::format("{} is longer than {} character{}", compact(v), *node.max_length, plural(*node.max_length)));
    if (node.pattern_regex && !RE2::PartialMatch(s, *node.pattern_regex))
      report(fmt::format("{} does not match \"{}\"", compact(v), *node.pattern));
  }
  if (v.is_number()) {
    // Both limits are inclusive: with a minimum of 18, the value 18 passes and 17 is reported.
    double d = v.get<double>();
    if (node.minimum && d < node.minimum->get<double>())
      report(fmt::format("{} is less than the minimum of {}", compact(v), compact(*node.minimum)));
    if (node.maximum && d > node.maximum->get<double>())
      report(fmt::format("{} is greater than the maximum of {}", compact(v), compact(*node.maximum)));
  }
  if (v.is_array()) {
    if (node.max_items && v.size() > *node.max_items)
      report(fmt::format("{} has more than {} item{}", compact(v), *node.max_items, plural(*node.max_items)));
    // The index becomes a path level, so the second element of "/tags" is reported at "/tags/1".
    if (node.items)
      for (std::size_t i = 0; i < v.size(); ++i) check(*node.items, v[i], path + "/" + std::to_string(i), out);
  }
  if (v.is_object()) {
    // Reported at the path of the object and not of the absent member. A member that is present
    // with null satisfies this test.
    for (const auto& name : node.required)
      if (!v.contains(name)) report(fmt::format("{} is a required property", compact(json(name))));
    for (const auto& [name, sub] : node.properties) {
      auto it = v.find(name);
      if (it != v.end()) check(*sub, *it, path + "/" + pointer_token(name), out);
    }
    std::vector<std::string> unexpected;
    for (const auto& [name, value] : v.items()) {
      bool declared = false;
      for (const auto& [p, sub] : node.properties) declared = declared || p == name;
      for (const auto& pp : node.pattern_properties) {
        // No early exit after a match: a name that fits several patterns has to satisfy the schema
        // of each.
        if (RE2::PartialMatch(name, *pp.regex)) {
          declared = true;
          check(*pp.schema, value, path + "/" + pointer_token(name), out);
        }
      }
      if (!declared) unexpected.push_back(name);
    }
    // Undeclared members share one violation at the object's own path.
    if (node.additional_properties == false && !unexpected.empty()) {
      std::string names;
      for (const auto& n : unexpected) names += (names.empty() ? "" : ", ") + fmt::format("'{}'", n);
      report(fmt::format("Additional properties are not allowed ({} {} unexpected)", names,
                         unexpected.size() == 1 ? "was" : "were"));
      // Relies on `report` having just added the entry. The lenient check reads these names to
      // know what to remove, so it need not take the message apart.
      out.back().unexpected_properties = std::move(unexpected);
    }
  }
  if (!node.any_of.empty()) {
    bool any = false;
    for (const auto& sub : node.any_of) {
      // Violations of a single alternative are thrown away, because failing one is no fault when
      // another fits. If none fits, one violation is reported for the value as a whole.
      std::vector<SchemaViolation> ignored;
      check(*sub, v, path, ignored);
      any = any || ignored.empty();
    }
    if (!any)
      report(fmt::format("{} is not valid under any of the schemas listed in the 'anyOf' keyword", compact(v)));
  }
}

std::string error_lines(const std::vector<SchemaViolation>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "\n";
    // A violation at the root has an empty path and shows as ''.
    out += fmt::format("字段 '{}': {}", e.instance_path, e.message);
  }
  return out;
}

// A schema fixed in the program that does not compile is a defect of the build: stop at once.
JsonSchema compile_or_stop(const ordered_json& schema, std::string_view failure) {
  auto compiled = JsonSchema::compile(schema);
  if (!compiled) {
    log::error(kLog, "{}: {}", failure, compiled.error());
    std::abort();
  }
  return std::move(*compiled);
}

// Like `compile_or_stop`, ends the process when a text built into the program is unreadable, so
// callers need not handle a failure.
ordered_json parse_or_stop(std::string_view text, std::string_view failure) {
  auto parsed = json_text::parse_ordered_or_discarded(text);
  if (parsed.is_discarded()) {
    log::error(kLog, "{}", failure);
    std::abort();
  }
  return parsed;
}



}  // namespace

std::expected<JsonSchema, std::string> JsonSchema::compile(const ordered_json& schema) {
  auto root = compile_node(schema);
  if (!root) return std::unexpected(root.error());
  JsonSchema s;
  // `validate` starts its walk from this root, which is set after the whole tree has compiled.
  s.root_ = *root;
  return s;
}

std::vector<SchemaViolation> JsonSchema::validate(const json& instance) const {
  std::vector<SchemaViolation> out;
  check(*root_, instance, "", out);
  return out;
}

const JsonSchema& client_profile_schema() {
  // A local static is initialized once, even when several threads arrive together. The first call
  // pays for the parsing, and later ones return the same object.
  static const JsonSchema schema =
      compile_or_stop(parse_or_stop(models::client_profile_schema_text(), "客户档案 schema JSON 解析失败"), "客户档案 schema 编译失败");
  return schema;
}

// Reads the top-level property names from the same text that `client_profile_schema` compiles, so
// a field added to the schema is let through by users of this set without a second list to
// maintain.
const std::set<std::string>& profile_schema_field_set() {
  static const std::set<std::string> fields = [] {
    ordered_json schema = parse_or_stop(models::client_profile_schema_text(), "field set schema parse failed");
    auto props = schema.find("properties");
    // Without this test a schema lacking properties would give an empty set, and a filter built on
    // it would discard each field.
    if (props == schema.end() || !props->is_object()) {
      log::error(kLog, "field set schema has no properties");
      std::abort();
    }
    std::set<std::string> names;
    for (const auto& [name, value] : props->items()) names.insert(name);
    return names;
  }();
  return fields;
}

const JsonSchema& excel_mapping_schema() {
  // The pattern ".*" matches any name, so column titles are free while each value must be a text.
  // An empty object passes.
  static constexpr std::string_view kSchema =
      R"({"type": "object", "patternProperties": {".*": {"type": "string"}}, "additionalProperties": false})";
  static const JsonSchema schema =
      compile_or_stop(parse_or_stop(kSchema, "Excel 映射 schema 编译失败"), "Excel 映射 schema 编译失败");
  return schema;
}

const JsonSchema& avatar_schema() {
  // `isRealPerson` must be present. The description may be missing or null, and as a text may have
  // up to 200 characters.
  static constexpr std::string_view kSchema = R"({"type": "object", "properties": {
    "isRealPerson": {"type": "boolean"},
    "appearanceDescription": {"type": ["string", "null"], "maxLength": 200}},
    "required": ["isRealPerson"], "additionalProperties": false})";
  static const JsonSchema schema =
      compile_or_stop(parse_or_stop(kSchema, "头像分析 schema 编译失败"), "头像分析 schema 编译失败");
  return schema;
}

// Changes nothing in the value: one violation is enough to refuse it, and the message lists them
// all with their count.
std::expected<void, std::string> validate_llm_output_strict(const JsonSchema& schema, const json& value) {
  auto errors = schema.validate(value);
  if (errors.empty()) return {};
  return std::unexpected(fmt::format("LLM 输出校验失败（共 {} 个错误）：\n{}", errors.size(), error_lines(errors)));
}

// Repairs at the top level alone: a member that fails anywhere inside is set to null as a whole,
// and an undeclared one is removed. The given value stays untouched and `work` carries the
// changes. For an undeclared "foo" and a wrong "gender", the first pass removes the one and nulls
// the other, and the second finds nothing left if the schema allows null there.
std::expected<LenientResult, std::string> validate_llm_output_lenient(const JsonSchema& schema, const json& value) {
  if (schema.validate(value).empty()) return LenientResult{value, {}};

  json work = value;
  std::vector<std::string> degraded;
  auto is_degraded = [&](std::string_view name) {
    return std::find(degraded.begin(), degraded.end(), name) != degraded.end();
  };
  constexpr int kRepairPasses = 3;
  // Each pass works from a fresh validation, because a repair can settle some violations and bring
  // out others, such as a null that the schema does not allow. The limit bounds the work; whatever
  // is left is judged after the loop.
  for (int pass = 0; pass < kRepairPasses; ++pass) {
    auto errors = schema.validate(work);
    if (errors.empty()) break;
    for (const auto& e : errors) {
      std::string_view field = e.instance_path;
      while (field.starts_with('/')) field.remove_prefix(1);
      // An empty path is the root. A missing required member or a wrong root type names no
      // unexpected properties, so nothing is repaired here and the final check reports it.
      if (field.empty()) {
        // At the root only undeclared members can be taken out; the violation names them.
        if (!work.is_object()) continue;
        for (const std::string& name : e.unexpected_properties) {
          // `errors` was made before this pass began changing `work`, so the member is looked up
          // again before it is touched.
          if (!work.contains(name)) continue;
          log::warn(kLog, "【LLM校验降级】移除额外字段 '{}'", name);
          work.erase(name);
          if (!is_degraded(name)) degraded.push_back(name);
        }
        continue;
      }
      if (is_degraded(field)) continue;
      // Keeps the first path level: "mateMaritalStatus/0" gives "mateMaritalStatus", so one bad
      // element costs the whole list.
      std::string name(field.substr(0, field.find('/')));
      // A member with several violations is handled at the first of them. One that is already null
      // and still fails is left alone, since nulling it again would change nothing.
      if (name.empty() || is_degraded(name)) continue;
      if (work.is_object() && work.contains(name)) {
        log::warn(kLog, "【LLM校验降级】字段 '{}' 校验失败({})，设为 null", name, e.message);
        work[name] = nullptr;
        degraded.push_back(name);
      }
    }
    // Nothing could be repaired, so another pass would meet the same violations.
    if (degraded.empty()) break;
  }

  // Decides the outcome: a value is returned after repair just when it now passes the full schema.
  // Otherwise the message lists what is left, not what was wrong at first.
  auto remaining = schema.validate(work);
  if (!remaining.empty())
    return std::unexpected(
        fmt::format("LLM 输出校验失败，降级后仍有 {} 个错误：\n{}", remaining.size(), error_lines(remaining)));
  if (!degraded.empty()) {
    std::string list;
    for (const auto& d : degraded) list += (list.empty() ? "" : ", ") + fmt::format("\"{}\"", d);
    log::warn(kLog, "【LLM校验降级】以下字段被降级为 null: [{}]", list);
  }
  // `degraded` holds nulled and removed names together, in the order in which they were dealt with
  // and without repeats.
  return LenientResult{std::move(work), std::move(degraded)};
}

}  // namespace corvalen
