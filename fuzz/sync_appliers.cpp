// A received sync event handed to its type's applier: the first byte of the input chooses the
// event type (every type the relay carries, and one the applier frame does not know) and the
// sending account, the rest is the event's "data" value. The appliers run over an in-memory account
// database holding an account tree and two clients, inside one transaction that is rolled back
// after each input, so every input starts from the same rows.
#include <array>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "domain/identity.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/appliers/appliers.hpp"
#include "sync/sync_event.hpp"

namespace db = corvalen::db;
namespace csync = corvalen::sync;

namespace {

// The logged-in account is 10, under 1, with the child account 20; 99 is a stranger.
constexpr std::int64_t kMe = 10;
constexpr std::array<std::int64_t, 4> kSenders = {1, kMe, 20, 99};

// The account tree and two clients that every input starts from.
constexpr const char* kRows =
    "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES "
    "(1, '王主管', '管理员', '在职', NULL), (10, '李红娘', '红娘', '在职', 1), (20, '赵红娘', '红娘', '在职', 10);"
    "INSERT INTO members (matchmaker_id, client_uid, name, updated_at) VALUES "
    "(10, 'c-1', '张三', '2026-01-01 10:00:00'), (20, 'c-2', '李四', '2026-01-01 10:00:00');";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto value = corvalen::json_text::parse_or_discarded(corvalen::fuzz::as_text(data + 1, size - 1));
  if (value.is_discarded()) return 0;
  const std::size_t pick = data[0] % (csync::kSyncEventTypes.size() + 1);
  const std::string_view type = pick < csync::kSyncEventTypes.size() ? csync::kSyncEventTypes[pick] : "no_such_type";
  auto event = csync::new_sync_event(type, std::move(value), kSenders[(data[0] >> 4) % kSenders.size()]);
  static const bool logged_in = [] {
    corvalen::set_verified_identity({kMe, "staff"});
    return true;
  }();
  (void)logged_in;
  auto& conn = corvalen::fuzz::account_database(kRows);
  auto tx = db::Transaction::begin(conn);
  if (!tx) std::abort();
  auto outcome = csync::dispatch_sync_event(conn, event);
  if (!outcome.is_applied() && outcome.message.empty()) std::abort();  // a refusal says why
  return 0;  // rolled back as the transaction goes out of scope
}
