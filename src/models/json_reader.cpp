/*
 * Reads JSON values into C++ types with strict checks of their kind, and builds the error texts
 * those readers share. A reader returns nothing on success or a message on failure, and assigns
 * its output only once the whole value has passed. The json_..._field helpers look up one member
 * and turn a missing or unfit value into none, dropping the message. Parsing is left to json_text;
 * the functions here repackage its result and decide whether a repeated key is noted or refused.
 */
#include "models/json_reader.hpp"

#include "models/int32_field.hpp"
#include "models/json_member.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/json_text.hpp"
#include "utils/text.hpp"

namespace corvalen::models::json_reader {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: {
      // Long texts (file contents, images) are cut so the message stays readable.
      std::string text = v.dump();
      // The limit counts bytes of the quoted, escaped text. A longer one keeps at most 77 bytes
      // plus three dots, 80 in all. With three-byte characters after the opening quote, byte 77
      // falls inside a character, so the cut steps back to 76 and keeps 25 whole characters.
      if (text.size() > 80) {
        std::size_t cut = 77;
        while (cut > 0 && !text::is_char_boundary(text, cut)) --cut;  // never inside a character
        text = text.substr(0, cut) + "...";
      }
      return fmt::format("string {}", text);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached for the library's remaining kinds, binary and discarded values.
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  // The same description of the found value as the command argument reader, so that a record
  // argument and a plain argument fail with alike texts.
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value_integer(std::uint64_t found, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Invalid UTF-8 is written as the replacement character; the library's default would throw
// instead.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

ReadError JsonValue<std::int64_t>::read(const Json& v, std::int64_t& out) {
  // Tested first because is_number_integer is true for unsigned values too, and converting a large
  // one directly would wrap to a negative number. 9223372036854775808, one past the signed
  // maximum, is refused here.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid_value_integer(u, expected);
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

ReadError JsonValue<std::int32_t>::read(const Json& v, std::int32_t& out) {
  std::int64_t wide = 0;
  if (auto e = JsonValue<std::int64_t>::read(v, wide)) return e;
  // 3000000000 passes the 64-bit read and fails here. The message is formatted in place because
  // invalid_value_integer takes an unsigned number, which would garble a negative one such as
  // -3000000000.
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
    return fmt::format("invalid value: integer `{}`, expected {}", wide, expected);
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

ReadError JsonValue<std::string>::read(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, expected);
  out = v.get<std::string>();
  return std::nullopt;
}

ReadError JsonValue<double>::read(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, expected);
  // Integers are accepted as well; beyond 2^53 they may be rounded, as 9007199254740993 becomes
  // 9007199254740992.
  out = v.get<double>();
  return std::nullopt;
}

OrderedJson JsonValue<double>::write(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

ReadError JsonValue<bool>::read(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, expected);
  out = v.get<bool>();
  return std::nullopt;
}

ReadError JsonValue<std::vector<std::string>>::read(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, expected);
  // Collected apart from `out`, so a bad element, even the last, fails the whole list and leaves
  // the caller's vector untouched.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (auto err = JsonValue<std::string>::read(e, s)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return std::nullopt;
}

OrderedJson JsonValue<std::vector<std::string>>::write(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The three parses below are the one JSON reader's (utils/json_text): linear in the text, and
// refusing nesting past its limit.
std::expected<ParsedText, std::string> parse_keeping_duplicates(std::string_view text) {
  auto parsed = json_text::parse_top_level_entries(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return ParsedText{std::move(parsed->root), parsed->root_is_object, std::move(parsed->entries)};
}

std::expected<ParsedNotingDuplicates, std::string> parse_noting_duplicates(std::string_view text) {
  std::vector<json_text::DuplicateMember> notes;
  // The parser fills `notes` through this pointer; a repeated key is recorded there and does not
  // fail the parse.
  auto value = json_text::parse(text, json_text::ParseOptions{.duplicates = &notes});
  if (!value) return std::unexpected(std::move(value.error().message));
  ParsedNotingDuplicates out{std::move(*value), {}};
  out.duplicates.reserve(notes.size());
  for (auto& n : notes) out.duplicates.push_back(DuplicateMember{std::move(n.path), std::move(n.key)});
  return out;
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  auto parsed = parse_noting_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Only the first repeated key is named: {"a":1,"a":2} fails with "duplicate field `a`".
  if (!parsed->duplicates.empty()) return std::unexpected(duplicate_field(parsed->duplicates.front().key));
  return std::move(parsed->value);
}

std::optional<std::string> json_str_field_with_empty(const Json& value, std::string_view key) {
  const Json* v = json_member(value, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The fallback covers a missing or non-text member only; a present empty text is returned as
// empty.
std::string json_str_or(const Json& value, std::string_view key, std::string_view fallback) {
  if (auto v = json_str_field_with_empty(value, key)) return std::move(*v);
  return std::string(fallback);
}

std::optional<bool> json_bool_field(const Json& value, std::string_view key) {
  const Json* v = json_member(value, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> json_nonempty_str_field(const Json& value, std::string_view key) {
  auto text = json_str_field_with_empty(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Takes the strict 64-bit read, so 3.0, "3" and an integer out of range all give none.
std::optional<std::int64_t> json_i64_field(const Json& value, std::string_view key) {
  const Json* v = json_member(value, key);
  if (!v) return std::nullopt;
  std::int64_t out = 0;
  if (JsonValue<std::int64_t>::read(*v, out)) return std::nullopt;
  return out;
}

std::expected<Record, std::string> Record::of(const Json& value, std::string_view type_name) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, type_name));
  return Record(value);
}

// Looks for one field under several accepted names. Success with a null pointer means that none is
// present, whereas a member holding JSON null gives a real pointer, so callers can tell the two
// apart.
std::expected<const Json*, std::string> Record::member(std::initializer_list<std::string_view> names) const {
  const Json* found = nullptr;
  for (auto name : names) {
    auto it = obj_->find(name);
    if (it == obj_->end()) continue;
    // Two of the names present at once is an error even when their values agree. The message gives
    // the first name in the list, whichever two were found.
    if (found) return std::unexpected(duplicate_field(*names.begin()));
    found = &*it;
  }
  return found;
}

}  // namespace corvalen::models::json_reader
