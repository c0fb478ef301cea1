#include "models/json_reader.hpp"

#include "models/int32_field.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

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
      if (text.size() > 80) {
        std::size_t cut = 77;
        while (cut > 0 && !text::is_char_boundary(text, cut)) --cut;  // never inside a character
        text = text.substr(0, cut) + "...";
      }
      return fmt::format("string {}", text);
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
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

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

ReadError JsonValue<std::int64_t>::read(const Json& v, std::int64_t& out) {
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
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

namespace {

// Builds the value tree like the ordinary parser, except that the keys of the top-level object
// go into a list of entries instead of a map, so that a key written twice stays visible.
class KeepingSax : public nlohmann::json_sax<Json> {
 public:
  explicit KeepingSax(ParsedText& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(v)); }

  bool start_object(std::size_t) override {
    if (stack_.empty() && !root_started_) {
      root_started_ = true;
      out_.root_is_object = true;
      out_.root = Json::object();
      in_root_object_ = true;
      return true;
    }
    return open(Json::object());
  }

  bool key(string_t& k) override {
    if (in_root_object_ && stack_.empty()) {
      out_.entries.emplace_back(k, Json());
      pending_ = &out_.entries.back().second;
      return true;
    }
    pending_ = &(*stack_.back())[k];
    return true;
  }

  bool end_object() override {
    if (stack_.empty()) {
      in_root_object_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    return open(Json::array());
  }

  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Where the next value goes: after a key, the slot of that key; inside an array, a new element;
  // at the top, the root.
  Json* slot() {
    if (pending_) {
      Json* s = pending_;
      pending_ = nullptr;
      return s;
    }
    if (!stack_.empty() && stack_.back()->is_array()) {
      stack_.back()->push_back(Json());
      return &stack_.back()->back();
    }
    root_started_ = true;
    return &out_.root;
  }

  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Json container) {
    Json* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  ParsedText& out_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  bool root_started_ = false;
  bool in_root_object_ = false;
  std::string error_;
};

}  // namespace

std::expected<ParsedText, std::string> parse_keeping_duplicates(std::string_view text) {
  ParsedText out;
  KeepingSax sax(out);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return out;
}

std::expected<ParsedNotingDuplicates, std::string> parse_noting_duplicates(std::string_view text) {
  // The containers being parsed, outermost first, with the key each one is the value of.
  struct Open {
    bool object;
    std::optional<std::string> via;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Open> open;
  ParsedNotingDuplicates out;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        std::optional<std::string> via;
        if (!open.empty() && open.back().object) via = open.back().last_key;
        open.push_back(Open{event == Json::parse_event_t::object_start, std::move(via), {}, {}});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty()) break;
        std::string key = parsed.get<std::string>();
        if (!open.back().keys.insert(key).second) {
          DuplicateMember d;
          for (const auto& o : open) {
            if (o.via) d.path.push_back(*o.via);
          }
          d.key = key;
          out.duplicates.push_back(std::move(d));
        }
        open.back().last_key = std::move(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    out.value = Json::parse(text.begin(), text.end(), watch);
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  auto parsed = parse_noting_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->duplicates.empty()) return std::unexpected(duplicate_field(parsed->duplicates.front().key));
  return std::move(parsed->value);
}

std::expected<Record, std::string> Record::of(const Json& value, std::string_view type_name) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, type_name));
  return Record(value);
}

std::expected<const Json*, std::string> Record::member(std::initializer_list<std::string_view> names) const {
  const Json* found = nullptr;
  for (auto name : names) {
    auto it = obj_->find(name);
    if (it == obj_->end()) continue;
    if (found) return std::unexpected(duplicate_field(*names.begin()));
    found = &*it;
  }
  return found;
}

}  // namespace corvalen::models::json_reader
