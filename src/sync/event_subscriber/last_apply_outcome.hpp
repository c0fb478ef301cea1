// The record of the last pull-and-apply round that reached the relay, kept for the sync status
// panel in the settings row "sync_last_apply_outcome": {"applied","at","error","failed","skipped"}
// (docs/formats.md). It is rewritten only when the failed count or the error text changes, so its
// "at" is the time of the first round that ended that way. Thread-safe; the last writer wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen::sync {

inline constexpr std::string_view kLastApplyOutcomeKey = "sync_last_apply_outcome";

struct ApplyCounts {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
};

// Writes the record unless the stored one has the same failed count and the same error (both none,
// or byte-equal once shortened to 200 characters and "…", the form in which it is stored).
// Never fails: a write failure is logged at warning level.
void record_last_apply_outcome(const db::PoolHandle& pool, ApplyCounts counts, const std::optional<std::string>& error);

}  // namespace corvalen::sync
