#include "support/schema_listing.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

struct Row {
  std::vector<std::optional<std::string>> values;
  // NULL reads as an empty string here; use null() where the two must be told apart. An index past
  // the row throws.
  const std::string& at(std::size_t i) const {
    // Static, because the caller gets a reference that must outlive the call.
    static const std::string empty;
    return values.at(i) ? *values.at(i) : empty;
  }
  bool null(std::size_t i) const { return !values.at(i).has_value(); }
};

// Reads the whole result into memory, so the callers can run further queries while looping over
// the rows. Errors are thrown with the SQL text in front.
std::vector<Row> query(db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error(sql + ": " + st.error());
  std::vector<Row> rows;
  for (;;) {
    auto more = st->step();
    if (!more) throw std::runtime_error(sql + ": " + more.error());
    if (!*more) break;
    Row r;
    for (int i = 0; i < st->column_count(); ++i) r.values.push_back(st->get_opt_text(i));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string quote_name(std::string_view name) { return fmt::format("\"{}\"", name); }

// `word` must be in upper case, as only `text` is converted.
bool upper_equal(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every "CHECK (...)" clause of a CREATE TABLE text, outside quotes, in order of appearance.
std::vector<std::string> check_clauses(std::string_view sql) {
  std::vector<std::string> out;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // A match needs a word boundary on both sides, so names such as is_check or checked are passed
    // over.
    if (!upper_equal(sql, i, "CHECK") || (i > 0 && word_char(sql[i - 1])) ||
        (i + 5 < sql.size() && word_char(sql[i + 5]))) {
      continue;
    }
    std::size_t open = sql.find('(', i + 5);
    if (open == std::string_view::npos) break;
    // Finds the closing parenthesis by depth, skipping quoted text. In CHECK (a IN ('(', 'b')) the
    // depth goes 1, 2, 1, 0, as the quoted parenthesis does not count.
    int depth = 0;
    char q = 0;
    std::size_t j = open;
    for (; j < sql.size(); ++j) {
      char d = sql[j];
      if (q) {
        if (d == q) q = 0;
        continue;
      }
      if (d == '\'' || d == '"') q = d;
      else if (d == '(') ++depth;
      else if (d == ')' && --depth == 0) break;
    }
    out.push_back("CHECK " + normalise_sql(sql.substr(open, j - open + 1)));
    // Goes on after the clause, so nothing inside it is matched again.
    i = j;
  }
  return out;
}

// The part of a normalised "CREATE ... ON table ..." text after the table name.
std::string after_on_table(const std::string& sql, std::string_view table) {
  // For table t, both "CREATE INDEX i ON t (a)" and "CREATE INDEX i ON t(a)" come out as "(a)".
  // Text without the needle is returned whole.
  std::string needle = fmt::format(" ON {}", table);
  auto at = sql.find(needle);
  if (at == std::string::npos) return sql;
  std::string rest = sql.substr(at + needle.size());
  while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
  return rest;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::string table;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    // Blank lines and lines starting with # do not take part in the comparison, so a listing file
    // may hold comments.
    if (line.empty() || line.front() == '#') continue;
    // Lines inside a table carry its name, so that a diff says where a line is missing.
    if (line.rfind("table ", 0) == 0) table = line.substr(6);
    // Under "table users", the line "  id INTEGER" becomes "users: id INTEGER".
    if (line.rfind("  ", 0) == 0) line = table + ":" + line.substr(1);
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::string normalise_sql(std::string_view sql) {
  std::string out;
  char quote = 0;
  // Whitespace is held back until the next character shows whether a space belongs there. "a  ( b
  // ,c )" becomes "a (b, c)". No space is added before a parenthesis, so "a(b)" stays as it is.
  bool pending_space = false;
  for (char c : sql) {
    // Quoted text is copied unchanged, spaces included. A doubled quote closes and reopens at
    // once, so it comes through intact too.
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      pending_space = true;
      continue;
    }
    bool drop = out.empty() || out.back() == '(' || c == ')' || c == ',';
    if (pending_space && !drop) out += ' ';
    pending_space = false;
    out += c;
    if (c == ',') pending_space = true;
    if (c == '\'' || c == '"') quote = c;
  }
  return out;
}

std::string schema_listing(db::Connection& conn) {
  std::string out;
  // The underscore is escaped because LIKE would otherwise take it for any character; the filter
  // leaves out SQLite's own tables.
  auto tables = query(conn,
                      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                      "ESCAPE '\\' ORDER BY name");
  for (const auto& t : tables) {
    const std::string& name = t.at(0);
    const std::string table_sql = normalise_sql(t.at(1));
    bool autoincrement = table_sql.find("AUTOINCREMENT") != std::string::npos;
    out += fmt::format("table {}\n", name);

    // Keyed by the referencing column, so that the clause can be put on that column's line. A key
    // declared without a target column has NULL there and lists as "t()".
    std::map<std::string, std::string> references;
    for (const auto& fk : query(conn, fmt::format("PRAGMA foreign_key_list({})", quote_name(name)))) {
      // id, seq, table, from, to, on_update, on_delete, match
      std::string ref = fmt::format(" REFERENCES {}({})", fk.at(2), fk.at(4));
      if (fk.at(6) != "NO ACTION") ref += " ON DELETE " + fk.at(6);
      if (fk.at(5) != "NO ACTION") ref += " ON UPDATE " + fk.at(5);
      references[fk.at(3)] = ref;
    }

    auto columns = query(conn, fmt::format("PRAGMA table_info({})", quote_name(name)));
    std::vector<std::pair<int, std::string>> pk;
    for (const auto& c : columns) {
      // The number is the column's place in the primary key, counted from 1, or 0 outside it.
      // Sorting by it keeps key order: PRIMARY KEY (b, a) lists "b, a" even when a is declared
      // first.
      int pk_index = std::stoi(c.at(5));
      if (pk_index > 0) pk.emplace_back(pk_index, c.at(1));
    }
    std::sort(pk.begin(), pk.end());
    for (const auto& c : columns) {
      // cid, name, type, notnull, dflt_value, pk
      std::string line = "  " + c.at(1);
      if (!c.at(2).empty()) line += " " + c.at(2);
      if (c.at(3) == "1") line += " NOT NULL";
      if (!c.null(4)) line += " DEFAULT " + normalise_sql(c.at(4));
      // A key of one column is shown on the column's line; a longer one gets its own line below.
      if (pk.size() == 1 && c.at(5) == "1") line += autoincrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
      if (auto it = references.find(c.at(1)); it != references.end()) line += it->second;
      out += line + "\n";
    }
    if (pk.size() > 1) {
      std::string cols;
      for (const auto& [i, col] : pk) cols += (cols.empty() ? "" : ", ") + col;
      out += fmt::format("  PRIMARY KEY ({})\n", cols);
    }

    std::vector<std::string> uniques;
    std::vector<std::pair<std::string, std::string>> indexes;
    for (const auto& ix : query(conn, fmt::format("PRAGMA index_list({})", quote_name(name)))) {
      // seq, name, unique, origin, partial
      const std::string& origin = ix.at(3);
      // Origin "u" is a UNIQUE constraint and "c" a CREATE INDEX. Indexes made for a primary key
      // have "pk" and are left out, as the key is already listed.
      if (origin == "u") {
        std::vector<std::pair<int, std::string>> cols;
        for (const auto& ic : query(conn, fmt::format("PRAGMA index_info({})", quote_name(ix.at(1))))) {
          cols.emplace_back(std::stoi(ic.at(0)), ic.at(2));
        }
        std::sort(cols.begin(), cols.end());
        std::string list;
        for (const auto& [i, col] : cols) list += (list.empty() ? "" : ", ") + col;
        // Only the columns are shown, not the index name, which SQLite generates for a constraint.
        uniques.push_back(fmt::format("  UNIQUE ({})", list));
      } else if (origin == "c") {
        // The text is needed for what index_list does not tell, such as the condition of a partial
        // index.
        auto sql = query(conn, fmt::format("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = '{}'", ix.at(1)));
        std::string body = sql.empty() ? "" : after_on_table(normalise_sql(sql.front().at(0)), name);
        indexes.emplace_back(ix.at(1), fmt::format("  index {}{} {}", ix.at(1), ix.at(2) == "1" ? " UNIQUE" : "", body));
      }
    }
    // Sorted, so the order in which constraints were declared makes no difference; the CHECK
    // clauses below do keep their declared order.
    std::sort(uniques.begin(), uniques.end());
    for (const auto& u : uniques) out += u + "\n";
    for (const auto& check : check_clauses(table_sql)) out += "  " + check + "\n";
    std::sort(indexes.begin(), indexes.end());
    for (const auto& [n, line] : indexes) out += line + "\n";

    auto triggers = query(conn, fmt::format(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '{}' ORDER BY name", name));
    for (const auto& tr : triggers) {
      std::string sql = normalise_sql(tr.at(1));
      std::string head = "CREATE TRIGGER " + tr.at(0) + " ";
      if (sql.rfind(head, 0) == 0) sql = sql.substr(head.size());
      auto on = sql.find(" ON " + name + " ");
      // Removes " ON " and the table name, 4 characters plus its length, but leaves the space
      // after it. "AFTER INSERT ON t BEGIN" becomes "AFTER INSERT BEGIN".
      if (on != std::string::npos) sql.erase(on, 4 + name.size());
      out += fmt::format("  trigger {} {}\n", tr.at(0), sql);
    }
    out += "\n";
  }
  for (const auto& v : query(conn, "SELECT type, name FROM sqlite_master WHERE type = 'view' ORDER BY name")) {
    out += fmt::format("view {}\n", v.at(1));
  }
  return out;
}

std::string listing_diff(std::string_view expected, std::string_view actual) {
  auto want = lines_of(expected);
  auto got = lines_of(actual);
  // Compares the reduced lines, so differences in comments or blank lines give an empty result,
  // which means equal.
  if (want == got) return {};
  std::string out;
  auto sorted_want = want;
  auto sorted_got = got;
  std::sort(sorted_want.begin(), sorted_want.end());
  std::sort(sorted_got.begin(), sorted_got.end());
  std::vector<std::string> missing, extra;
  // set_difference respects counts: a line expected twice and found once is reported missing once.
  std::set_difference(sorted_want.begin(), sorted_want.end(), sorted_got.begin(), sorted_got.end(),
                      std::back_inserter(missing));
  std::set_difference(sorted_got.begin(), sorted_got.end(), sorted_want.begin(), sorted_want.end(),
                      std::back_inserter(extra));
  for (const auto& l : missing) out += "- " + l + "\n";
  for (const auto& l : extra) out += "+ " + l + "\n";
  // Both sides hold the same lines here, so they are equally long and got[i] is in range. Only the
  // first difference is reported, since one moved line shifts those after it.
  if (missing.empty() && extra.empty()) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i] != got[i]) {
        out += fmt::format("order differs at line {}: expected \"{}\", got \"{}\"\n", i + 1, want[i], got[i]);
        break;
      }
    }
  }
  return out;
}

db::PoolHandle open_pool(const TempDir& dir) {
  auto pool = db::DbPool::open(dir.path() / kTestDatabaseName);
  if (!pool) throw std::runtime_error(pool.error());
  return *pool;
}

std::string schema_listing(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) throw std::runtime_error(conn.error());
  return schema_listing(**conn);
}

std::string expected_schema_fixture() { return read_file(source_dir() / "tests/db/fixtures/expected_schema.txt"); }

// Errors come back as text instead of being thrown, so a comparison with expected rows shows the
// reason. A row of 1 and NULL reads "1|NULL".
std::string query_rows(const db::PoolHandle& pool, std::string_view sql) {
  auto conn = pool->acquire();
  if (!conn) return "acquire failed: " + conn.error();
  auto st = (*conn)->prepare(sql);
  if (!st) return "prepare failed: " + st.error();
  std::string out;
  for (;;) {
    auto more = st->step();
    if (!more) return "step failed: " + more.error();
    if (!*more) break;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) out += "|";
      out += st->is_null(i) ? "NULL" : st->get_text(i);
    }
    out += "\n";
  }
  return out;
}

std::span<const db::EmbeddedMigration> migrations_before(std::int64_t version) {
  auto list = std::span<const db::EmbeddedMigration>(db::embedded_migrations());
  // Relies on the list being in ascending version order. With versions 1, 2 and 3, asking for 3
  // gives the first two, and asking for 4 gives all three. The result is a view into the list, not
  // a copy.
  auto it = std::find_if(list.begin(), list.end(), [&](const db::EmbeddedMigration& m) { return m.version >= version; });
  return list.first(static_cast<std::size_t>(it - list.begin()));
}

}  // namespace corvalen::test
