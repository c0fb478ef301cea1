#include "commands/crm/crm_write.hpp"

#include <charconv>

#include "models/json_reader.hpp"
#include "utils/text.hpp"

namespace corvalen {

std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::int64_t> json_i64_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  std::int64_t out = 0;
  if (models::json_reader::JsonValue<std::int64_t>::read(*it, out)) return std::nullopt;
  return out;
}

namespace {

// Reads 1 to `max_digits` ASCII digits at `pos`, advancing it.
std::optional<int> read_number(std::string_view s, std::size_t& pos, std::size_t max_digits) {
  std::size_t end = pos;
  while (end < s.size() && end - pos < max_digits && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == pos) return std::nullopt;
  int v = 0;
  std::from_chars(s.data() + pos, s.data() + end, v);
  pos = end;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%d" at the start of `s`; `pos` ends after the day.
std::optional<std::chrono::year_month_day> read_date(std::string_view s, std::size_t& pos) {
  auto y = read_number(s, pos, 6);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto m = read_number(s, pos, 2);
  if (!m || !expect(s, pos, '-')) return std::nullopt;
  auto d = read_number(s, pos, 2);
  if (!d) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                   std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::chrono::year_month_day> whole_date(std::string_view s) {
  std::size_t pos = 0;
  auto date = read_date(s, pos);
  if (!date || pos != s.size()) return std::nullopt;
  return date;
}

std::optional<std::chrono::year_month_day> whole_date_time(std::string_view s) {
  std::size_t pos = 0;
  auto date = read_date(s, pos);
  if (!date || !expect(s, pos, ' ')) return std::nullopt;
  auto h = read_number(s, pos, 2);
  if (!h || *h > 23 || !expect(s, pos, ':')) return std::nullopt;
  auto mi = read_number(s, pos, 2);
  if (!mi || *mi > 59 || !expect(s, pos, ':')) return std::nullopt;
  auto sec = read_number(s, pos, 2);
  if (!sec || *sec > 60 || pos != s.size()) return std::nullopt;
  return date;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_record_date(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (auto d = whole_date(trimmed)) return d;
  if (auto d = whole_date_time(trimmed)) return d;
  if (input.size() >= 10 && text::is_char_boundary(input, 10)) return whole_date(input.substr(0, 10));
  return std::nullopt;
}

AppResult<ParentLookup> fetch_parent_matchmaker_id(db::Connection& conn, std::int64_t matchmaker_id) {
  auto st = conn.prepare("SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, matchmaker_id);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  if (!*row) return ParentLookup{ParentLookup::Kind::NoSuchMatchmaker, 0};
  if (st->is_null(0)) return ParentLookup{ParentLookup::Kind::NoParent, 0};
  return ParentLookup{ParentLookup::Kind::Parent, st->get_int(0)};
}

AppResult<ParentLookup> fetch_parent_matchmaker_id(const db::PoolHandle& pool, std::int64_t matchmaker_id) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return fetch_parent_matchmaker_id(**conn, matchmaker_id);
}

}  // namespace corvalen
