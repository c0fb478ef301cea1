// What another account's event hands this device in its attachment block: the input is the
// "attachments" value of a received member event, landed in an in-memory account database inside
// one transaction, with previews written under the scratch folder.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "sync/appliers/received_attachments.hpp"

namespace db = corvalen::db;
namespace csync = corvalen::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = corvalen::json_text::parse_or_discarded(corvalen::fuzz::as_text(data, size));
  if (value.is_discarded()) return 0;
  auto event = csync::new_sync_event("member_created", {{"client_uid", "client-1"}, {"attachments", value}}, 1);
  auto& conn = corvalen::fuzz::account_database();
  auto tx = db::Transaction::begin(conn);
  if (!tx) std::abort();
  csync::land_received_attachment_block(conn, event, corvalen::fuzz::scratch_folder());
  // Rolled back, so every input starts from the same empty table.
  return 0;
}
