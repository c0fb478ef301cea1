// Records described once as a table of fields, and the three conversions built on that table:
// strict reading from JSON (object form and positional array form), writing to JSON with the keys
// in field order, and reading from a database row by column name. A record type declares its table
// with `field<&R::member>(key, column, options)`; the conversions never hand-check single fields.
//
// Reading rules (object form): keys are compared exactly; unknown keys are skipped with their
// values; a known key seen twice fails with "duplicate field `{}`"; each value is converted
// strictly (models/json_reader); after the last key the first missing field without a default, in
// field order, fails with "missing field `{}`"; optional fields default to absent.
// Positional form: element i is field i; when the array stops early each remaining field takes its
// default if it has one, and the first one without fails with "invalid length {i}, expected struct
// {name} with {n} elements"; a longer array fails with "invalid length {len}, expected fewer
// elements in array". Any other JSON kind fails with "invalid type: {}, expected struct {name}".
//
// Row rules: columns are found by name; a missing column fails with "no column found for name: {}"
// unless the field allows it (then its default stays); a NULL for a non-optional field or a value of
// the wrong storage class fails with "error occurred while decoding column {}: {}".
//
// Everything here is stateless and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "models/json_reader.hpp"

namespace corvalen::models {

using json_reader::Json;
using json_reader::OrderedJson;
using json_reader::ReadError;

// A field type's conversion from one column of a row. Integers and flags need INTEGER storage
// (a flag is true for any value but 0), floating-point values REAL or INTEGER, texts TEXT;
// std::optional reads NULL as absent.
template <typename T>
struct RowValue;

template <>
struct RowValue<std::int64_t> {
  static ReadError read(const db::Statement& st, int col, std::int64_t& out);
};
template <>
struct RowValue<double> {
  static ReadError read(const db::Statement& st, int col, double& out);
};
template <>
struct RowValue<bool> {
  static ReadError read(const db::Statement& st, int col, bool& out);
};
template <>
struct RowValue<std::string> {
  static ReadError read(const db::Statement& st, int col, std::string& out);
};
// Only for types that have a column conversion themselves, so that a field without one (a list of
// texts, say) simply has no row reader.
template <typename T>
  requires requires(const db::Statement& st, T& out) { RowValue<T>::read(st, 0, out); }
struct RowValue<std::optional<T>> {
  static ReadError read(const db::Statement& st, int col, std::optional<T>& out) {
    if (st.is_null(col)) {
      out.reset();
      return std::nullopt;
    }
    T inner{};
    if (auto e = RowValue<T>::read(st, col, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
  }
};

// What a missing JSON key (object form) or a missing trailing element (positional form) gives.
enum class WhenMissing {
  Fail,     // the read fails
  Absent,   // optional fields: absent in the object form; the positional form fails
  Default,  // the record's default value, in both forms
};

template <typename R>
struct Field {
  std::string_view key;     // JSON key
  std::string_view column;  // column name; empty when the field has no column
  WhenMissing when_missing = WhenMissing::Fail;
  bool column_may_be_missing = false;  // a row without the column keeps the default
  ReadError (*read_json)(R&, const Json&) = nullptr;
  OrderedJson (*write_json)(const R&) = nullptr;
  ReadError (*read_row)(R&, const db::Statement&, int) = nullptr;
};

struct FieldOptions {
  bool defaulted = false;              // WhenMissing::Default instead of Fail / Absent
  bool column_may_be_missing = false;
};

namespace record_detail {
template <typename>
struct MemberPointer;
template <typename C, typename V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace record_detail

// The table entry of the data member M.
template <auto M>
constexpr Field<typename record_detail::MemberPointer<decltype(M)>::Class> field(std::string_view key,
                                                                                std::string_view column,
                                                                                FieldOptions options = {}) {
  using R = typename record_detail::MemberPointer<decltype(M)>::Class;
  using V = typename record_detail::MemberPointer<decltype(M)>::Value;
  Field<R> f;
  f.key = key;
  f.column = column;
  f.when_missing = options.defaulted                   ? WhenMissing::Default
                   : record_detail::is_optional<V>     ? WhenMissing::Absent
                                                       : WhenMissing::Fail;
  f.column_may_be_missing = options.column_may_be_missing;
  f.read_json = [](R& r, const Json& v) -> ReadError { return json_reader::JsonValue<V>::read(v, r.*M); };
  f.write_json = [](const R& r) -> OrderedJson { return json_reader::JsonValue<V>::write(r.*M); };
  if constexpr (requires(const db::Statement& st, V& out) { RowValue<V>::read(st, 0, out); }) {
    f.read_row = [](R& r, const db::Statement& st, int col) -> ReadError { return RowValue<V>::read(st, col, r.*M); };
  }
  return f;
}

template <typename R>
struct RecordSpec {
  std::string_view name;           // "Member": named in "struct Member" errors
  std::span<const Field<R>> fields;
  bool positional = false;         // whether a JSON array is read as the positional form
};

namespace record_detail {

template <typename R>
std::expected<R, std::string> read_entries(const RecordSpec<R>& spec, auto&& for_each_entry) {
  R record{};
  std::vector<bool> seen(spec.fields.size(), false);
  std::optional<std::string> error;
  for_each_entry([&](std::string_view key, const Json& value) -> bool {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].key != key) continue;
      if (seen[i]) {
        error = json_reader::duplicate_field(key);
        return false;
      }
      seen[i] = true;
      if (auto e = spec.fields[i].read_json(record, value)) {
        error = std::move(e);
        return false;
      }
      return true;
    }
    return true;  // unknown key: skipped
  });
  if (error) return std::unexpected(std::move(*error));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!seen[i] && spec.fields[i].when_missing == WhenMissing::Fail) {
      return std::unexpected(json_reader::missing_field(spec.fields[i].key));
    }
  }
  return record;
}

template <typename R>
std::expected<R, std::string> read_positional(const RecordSpec<R>& spec, const Json& array) {
  R record{};
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < array.size()) {
      if (auto e = spec.fields[i].read_json(record, array[i])) return std::unexpected(std::move(*e));
    } else if (spec.fields[i].when_missing != WhenMissing::Default) {
      return std::unexpected(
          json_reader::invalid_length(i, fmt::format("struct {} with {} elements", spec.name, n)));
    }
  }
  if (array.size() > n) return std::unexpected(json_reader::invalid_length(array.size(), "fewer elements in array"));
  return record;
}

}  // namespace record_detail

// Reads a record from a parsed JSON value (object or, where the record is read by position, an array).
// A parsed value holds each key once, so a duplicate can only be seen by read_record_text.
template <typename R>
std::expected<R, std::string> read_record(const RecordSpec<R>& spec, const Json& value) {
  if (value.is_object()) {
    return record_detail::read_entries(spec, [&](auto&& visit) {
      for (const auto& [k, v] : value.items()) {
        if (!visit(k, v)) return;
      }
    });
  }
  if (value.is_array() && spec.positional) return record_detail::read_positional(spec, value);
  return std::unexpected(json_reader::invalid_type(value, fmt::format("struct {}", spec.name)));
}

// Reads a record from JSON text; keys of the object are taken in document order and a known key
// written twice fails as a duplicate. A syntax error gives the parser's message.
template <typename R>
std::expected<R, std::string> read_record_text(const RecordSpec<R>& spec, std::string_view text) {
  auto parsed = json_reader::parse_keeping_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->root_is_object) return read_record(spec, parsed->root);
  return record_detail::read_entries(spec, [&](auto&& visit) {
    for (const auto& [k, v] : parsed->entries) {
      if (!visit(k, v)) return;
    }
  });
}

// An array of records, each read as by read_record; anything but an array fails with
// "invalid type: {}, expected a sequence"; the first failing element ends the read.
template <typename R>
std::expected<std::vector<R>, std::string> read_record_list(const RecordSpec<R>& spec, const Json& value) {
  if (!value.is_array()) return std::unexpected(json_reader::invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto r = read_record(spec, element);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// The record as a JSON object with every field's key, in field order.
template <typename R>
OrderedJson write_record(const RecordSpec<R>& spec, const R& record) {
  OrderedJson out = OrderedJson::object();
  // The keys of a table are distinct, so each is appended without looking for an earlier one.
  auto& members = out.get_ref<OrderedJson::object_t&>();
  members.reserve(spec.fields.size());
  for (const auto& f : spec.fields) members.emplace_back(std::string(f.key), f.write_json(record));
  return out;
}

// The column names of a statement's result, by index.
std::vector<std::string> column_names(const db::Statement& st);

// Where each field of `spec` is found in the result of `st`: its column index, kSkipField for a
// field without a column or whose column may be missing and is, kMissingColumn for any other
// missing column. Computed once, it serves every row of the statement.
inline constexpr int kSkipField = -1;
inline constexpr int kMissingColumn = -2;
template <typename R>
std::vector<int> row_layout(const RecordSpec<R>& spec, const db::Statement& st) {
  const std::vector<std::string> names = column_names(st);
  std::vector<int> layout(spec.fields.size(), kSkipField);
  for (std::size_t f = 0; f < spec.fields.size(); ++f) {
    const auto& field = spec.fields[f];
    if (field.column.empty() || !field.read_row) continue;
    layout[f] = field.column_may_be_missing ? kSkipField : kMissingColumn;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == field.column) {
        layout[f] = static_cast<int>(i);
        break;
      }
    }
  }
  return layout;
}

// Reads the current row of `st` into a record through a layout of the same statement, field by
// field in table order: the first field that fails ends the read.
template <typename R>
std::expected<R, std::string> read_row(const RecordSpec<R>& spec, const db::Statement& st,
                                       const std::vector<int>& layout) {
  R record{};
  for (std::size_t f = 0; f < spec.fields.size(); ++f) {
    const auto& field = spec.fields[f];
    if (layout[f] == kSkipField) continue;
    if (layout[f] == kMissingColumn) return std::unexpected(fmt::format("no column found for name: {}", field.column));
    if (auto e = field.read_row(record, st, layout[f])) {
      return std::unexpected(fmt::format("error occurred while decoding column {}: {}", field.column, *e));
    }
  }
  return record;
}

// Reads the current row of `st` into a record, field by field in table order.
template <typename R>
std::expected<R, std::string> read_row(const RecordSpec<R>& spec, const db::Statement& st) {
  return read_row(spec, st, row_layout(spec, st));
}

}  // namespace corvalen::models
