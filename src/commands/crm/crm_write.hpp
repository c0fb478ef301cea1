// Building blocks of the member write commands: the lenient readers of plain column values from
// the page's member object, the reading of membership and service-record dates, and the lookup of
// a matchmaker's parent along the matchmaker tree (used to route member and work-order events).
// The readers are pure; the lookup runs one query on the given pool or connection. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

// The value under `key` when it is a non-empty JSON string (not trimmed); otherwise nothing.
std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key);
// The value under `key` when it is a JSON integer in the signed 64-bit range; otherwise nothing
// (absent, null, a fraction, a larger integer, a string, any other kind).
std::optional<std::int64_t> json_i64_field(const nlohmann::json& value, std::string_view key);

// A calendar date from "%Y-%m-%d" or "%Y-%m-%d %H:%M:%S" (after trimming Unicode white space), or
// from the first 10 bytes of a longer text such as "2025-03-01T08:30:00Z"; otherwise nothing.
std::optional<std::chrono::year_month_day> parse_record_date(std::string_view text);

// The outcome of looking up a matchmaker's parent.
struct ParentLookup {
  enum class Kind { Parent, NoParent, NoSuchMatchmaker };
  Kind kind = Kind::NoSuchMatchmaker;
  std::int64_t parent_id = 0;  // set for Kind::Parent

  bool operator==(const ParentLookup&) const = default;
};

// "SELECT parent_matchmaker_id FROM matchmakers WHERE id = ?": the parent's id, no parent (NULL),
// or no such row; DATABASE_ERROR with the driver's text otherwise. The connection form runs inside
// whatever transaction the connection has open.
AppResult<ParentLookup> fetch_parent_matchmaker_id(db::Connection& conn, std::int64_t matchmaker_id);
AppResult<ParentLookup> fetch_parent_matchmaker_id(const db::PoolHandle& pool, std::int64_t matchmaker_id);

}  // namespace corvalen
