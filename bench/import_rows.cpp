// Where the time of a spreadsheet import goes in the core: bulk_add_members of 20,000 records shaped
// as the import dialog sends them (four calls of 5,000, each with its sheet rows), into a fresh
// account database; beside it, in the same run, the bare work: the same number of plain inserts
// of prepared values in one transaction, and, per row on one thread, the phone reading with the
// duplicate hashes, the sealing of the contact values and the JSON of the two profile columns.
// Prints the figures (ms, and per row in µs) and the load average; asserts nothing but that every
// row was stored.
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin_account.hpp"
#include "commands/crm/crm_write.hpp"
#include "commands/crm/filters.hpp"
#include "domain/pool.hpp"
#include "domain/sensitive.hpp"
#include "paired_timing.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace corvalen;
using bench_timing::die;
using bench_timing::time_ms;
using nlohmann::json;

constexpr std::int64_t kAdmin = 1001;
constexpr std::size_t kRows = 20'000;
constexpr std::size_t kChunk = 5'000;

// The records of rows [first, first + count) as the dialog builds them from a ten-column sheet.
json page_records(std::size_t first, std::size_t count) {
  json rows = json::array();
  for (std::size_t i = first; i < first + count; ++i) {
    rows.push_back({{"name", fmt::format("客户{}", i)},
                    {"gender", i % 2 ? "female" : "male"},
                    {"birthDate", fmt::format("19{}-0{}-1{}", 80 + i % 15, 1 + i % 9, i % 10)},
                    {"birthYear", 1980 + static_cast<int>(i % 15)},
                    {"phone", fmt::format("139{:08}", i)},
                    {"wechat", fmt::format("wx_b{}", i)},
                    {"education", "本科"},
                    {"currentResidence", "上海"},
                    {"occupation", "工程师"},
                    {"annualIncome", 30},
                    {"matchmakerNote", "老客户"}});
  }
  return rows;
}

double per_row_us(double ms, std::size_t rows) { return ms * 1000.0 / static_cast<double>(rows); }

}  // namespace

int main() {
  SharedPool shared;
  const auto account = bench_account::open_admin_account("import-rows", kAdmin, shared);
  const db::PoolHandle& pool = account.pool;
  // The field key and the pepper are derived once, as at login, so the figures are the import's own.
  if (auto r = bulk_add_members(shared, page_records(kRows * 10, 1), kAdmin); !r) die(r.error().to_string());

  // Per row on this thread: the phone reading and hashes, the sealing, the two JSON columns.
  const json sample = page_records(kRows * 20, kChunk);
  auto scope = prepared_contact_lookup_scope(pool, kAdmin);
  if (!scope) die(scope.error().to_string());
  const double hashes_ms = time_ms([&] {
    for (const auto& row : sample) {
      if (!contact_lookup_hashes(*scope, row["phone"].get<std::string>(), row["wechat"].get<std::string>()))
        die("hashes");
    }
  });
  const double sealing_ms = time_ms([&] {
    for (const auto& row : sample) {
      json extra = build_extra_profile(row);
      if (!encrypt_sensitive_fields(extra, row, json(), kAdmin)) die("sealing");
    }
  });
  const double columns_ms = time_ms([&] {
    for (const auto& row : sample) {
      std::string a = build_extra_profile(row).dump();
      std::string b = build_mate_preferences(row).dump();
    }
  });

  // The command, as the dialog calls it.
  std::vector<double> calls;
  std::size_t inserted = 0;
  for (std::size_t first = 0; first < kRows; first += kChunk) {
    const json rows = page_records(first, kChunk);
    std::vector<std::int64_t> sheet_rows;
    for (std::size_t i = 0; i < kChunk; ++i) sheet_rows.push_back(static_cast<std::int64_t>(first + i + 2));
    calls.push_back(time_ms([&] {
      auto r = bulk_add_members(shared, rows, kAdmin, sheet_rows);
      if (!r) die(r.error().to_string());
      inserted += static_cast<std::size_t>(r->inserted);
    }));
  }
  if (inserted != kRows) die(fmt::format("imported {} of {}", inserted, kRows));
  double command_ms = 0;
  for (double ms : calls) command_ms += ms;

  // The bare work: the same number of rows inserted with values worked out beforehand, with a
  // phone_hash lookup each, in one transaction per chunk on the writer's connection.
  double bare_ms = 0;
  {
    std::vector<std::array<std::string, 4>> values;
    for (std::size_t i = 0; i < kRows; ++i) {
      values.push_back({fmt::format("对照{}", i), fmt::format("{:064x}", i + 1), fmt::format("{:064x}", i + kRows * 2),
                        crypto::uuid_v4()});
    }
    auto conn = pool->acquire_for_write();
    if (!conn) die(conn.error());
    const std::string extra = build_extra_profile(sample[0]).dump();
    bare_ms = time_ms([&] {
      for (std::size_t first = 0; first < kRows; first += kChunk) {
        if (!(*conn)->execute("BEGIN IMMEDIATE")) die("begin");
        auto lookup = (*conn)->prepare("SELECT id FROM members WHERE phone_hash IN (?) LIMIT 1");
        auto insert = (*conn)->prepare(
            "INSERT INTO members (name, gender, birth_date, highest_education, current_residence, extra_profile, "
            "mate_preferences, status, matchmaker_id, phone_hash, wechat_hash, last_active_at, registration_time, "
            "client_uid) VALUES (?, 'male', '1980-01-10', '本科', '上海', ?, '{}', '服务中', ?, ?, ?, "
            "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ?)");
        if (!lookup || !insert) die("prepare");
        for (std::size_t i = first; i < first + kChunk; ++i) {
          const auto& v = values[i];
          lookup->reset();
          lookup->bind(1, v[1]);
          if (!lookup->step()) die("lookup");
          insert->reset();
          insert->bind_all(v[0], extra, kAdmin, v[1], v[2], v[3]);
          if (!insert->run()) die("insert");
        }
        if (!(*conn)->execute("COMMIT")) die("commit");
      }
    });
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  fmt::print("bulk_add_members {} rows in {} calls: {:.0f} ms ({:.0f} µs a row; calls {:.0f}", kRows, calls.size(),
             command_ms, per_row_us(command_ms, kRows), calls[0]);
  for (std::size_t i = 1; i < calls.size(); ++i) fmt::print(", {:.0f}", calls[i]);
  fmt::print(" ms)\n");
  fmt::print("bare inserts with a hash lookup, same rows: {:.0f} ms ({:.0f} µs a row); ratio {:.1f}\n", bare_ms,
             per_row_us(bare_ms, kRows), command_ms / bare_ms);
  fmt::print("per row on one thread: phone reading and hashes {:.0f} µs, sealing {:.0f} µs, profile JSON {:.0f} µs\n",
             per_row_us(hashes_ms, kChunk), per_row_us(sealing_ms, kChunk), per_row_us(columns_ms, kChunk));
  fmt::print("load average {:.1f}\n", load[0]);

  runtime::global_pool().shutdown();
  shared.take()->close_and_wait();
  std::error_code ec;
  std::filesystem::remove_all(account.dir, ec);
  return 0;
}
