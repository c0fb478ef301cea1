// The administrator's batch transfer of clients to another matchmaker of the agency, or back to
// the own account (a recall). Three phases around one write transaction: the database phase checks
// the target, re-seals the clients' contact values for the new owner, moves the rows and raises
// each client's custody generation; the delivery phase queues, on the same transaction, the moved
// clients' records for the new owner with their receipts, the custody-change notices for the
// previous owners and the work orders' copies under the new generation; the command commits,
// drains the queue once and answers one delivery outcome per requested client.
//
// Nothing of a transfer is visible before its commit and nothing remains after a failed one.
// One call runs on one task; the transaction holds one pooled connection and the write lock from
// the database phase to the commit, and no network call happens while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "db_pool/write_transaction.hpp"
#include "domain/pool.hpp"
#include "error.hpp"
#include "models/member.hpp"
#include "sync/client_transfer.hpp"
#include "sync/delivery_receipts.hpp"
#include "sync/record_versions.hpp"

namespace corvalen {

class Catalogue;

// What the device losing a client is told: the keys of the "member_transferred" event body.
struct CustodyChangeNotice {
  std::string client_uid;
  std::int64_t previous_matchmaker_id = 0;
  std::int64_t new_matchmaker_id = 0;
  std::string new_matchmaker_name;
  std::int64_t backfill_version = 0;
  // The transfer's version, which orders the losing holder's edits before or after it.
  sync::RecordVersion custody_version{};

  bool operator==(const CustodyChangeNotice&) const = default;
};

// The database phase's result, its transaction still open.
struct TransferApplyResult {
  db::WriteTransaction transaction;
  std::vector<models::Member> moved_members;  // the requested rows that exist, re-read after the move
  std::vector<CustodyChangeNotice> custody_notices;
  std::map<std::string, std::int64_t> custody_versions;  // client uid -> generation after this transfer
  std::int64_t local_matchmaker_id = 0;
  bool recall_to_self = false;
};

// One client the delivery phase built a member record for.
using TransferDeliveryTarget = sync::RecipientClientKey;

struct TransferDelivery {
  std::int64_t local_matchmaker_id = 0;
  std::vector<TransferDeliveryTarget> targets;
  // Some client was held back because its contact-value key is not ready; the republish that
  // sends it later starts after the commit.
  bool republish_needed = false;
};

// The custody generation of `client_uid` raised by one (1 for a client without a mark);
// DATABASE_ERROR "Failed to bump custody version for {}: {}".
AppResult<std::int64_t> bump_custody_version(db::Connection& conn, const std::string& client_uid);

// Who transfers, and whether to this account itself, once the target passed its checks.
struct TransferCheck {
  std::int64_t local_matchmaker_id = 0;
  bool recall_to_self = false;
};

// The target checks on the pool (and the probe of its keys over the network), before the write:
// fails with their refusals (UNKNOWN_ERROR) or DATABASE_ERROR.
AppResult<TransferCheck> check_transfer_target(const db::PoolHandle& pool, std::int64_t target_matchmaker_id);

// The transaction with the moves, for a checked target. `client_ids` is not empty. Fails with
// DATABASE_ERROR; nothing written.
AppResult<TransferApplyResult> transfer_clients_apply(const db::PoolHandle& pool,
                                                      const std::vector<std::int64_t>& client_ids,
                                                      std::int64_t target_matchmaker_id, const TransferCheck& check);

// Queues the member records for the target, the notices and the work-order top-up on the
// transaction. Every failure is logged and passed over, except that the transaction itself is
// gone (SQLite rolled it back after a failed statement): DATABASE_ERROR, and nothing else is written.
AppResult<TransferDelivery> transfer_clients_deliver(std::int64_t target_matchmaker_id, const db::PoolHandle& pool,
                                                     TransferApplyResult& applied);

// One "member_transferred" event per notice for its previous owner, held until the new owner's
// device holds the client (not held when the new owner is this account). Nothing while the
// work-order sync switch is off. The number of rows written.
std::size_t queue_custody_change_notices(db::Connection& conn, const std::vector<CustodyChangeNotice>& notices,
                                         std::int64_t local_matchmaker_id);

// The live work orders of the moved clients queued again under the largest generation among their
// moved clients. A work order whose other client has no uid is read with the side found; it is then
// passed over by its snapshot. The number of copies queued.
std::size_t top_up_transferred_work_orders(db::Connection& conn, const std::vector<models::Member>& moved_members,
                                           const std::map<std::string, std::int64_t>& custody_versions,
                                           std::int64_t local_matchmaker_id);

// One outcome per delivery target, in order, from the receipts.
std::vector<sync::ClientDeliveryOutcome> build_delivery_outcomes(
    const std::vector<TransferDeliveryTarget>& targets,
    const std::unordered_map<std::string, sync::DeliveryReceipt>& receipts, std::int64_t receiver_id);

// One outcome per requested id, in request order: the outcome of that client the first time its id
// appears, an unknown one (with the moved client's uid, if any) otherwise.
std::vector<sync::ClientDeliveryOutcome> merge_transfer_outcomes(
    const std::vector<std::int64_t>& client_ids, const std::vector<sync::ClientDeliveryOutcome>& outcomes,
    const std::map<std::int64_t, std::optional<std::string>>& uid_by_id, std::int64_t receiver_id);

// The command: administrators only ("批量转移客户"); [] for no ids or a recall. The checks run
// first; the moves with the records they queue wait for a writer's turn (the command hands them to
// the account's writer, holding no worker meanwhile); the delivery follows their commit.
AppResult<std::vector<sync::ClientDeliveryOutcome>> batch_transfer_clients(const SharedPool& shared,
                                                                           const std::vector<std::int64_t>& client_ids,
                                                                           std::int64_t target_matchmaker_id,
                                                                           const std::string& operator_name);

// Command batch_transfer_clients.
// One account the transfer dialog offers for a selection: {"id", "name", "status", "own",
// "canReceive", "reason"}. One that cannot receive carries why (the refusal the transfer itself
// would give), so that the page shows it disabled with the reason instead of failing on confirm.
struct TransferReceiver {
  std::int64_t id = 0;
  std::string name;
  std::string status;
  bool own = false;  // the administrator's own account: a recall
  bool can_receive = true;
  std::optional<std::string> reason;
};

// The accounts that `client_ids` could be transferred to, in id order: every matchmaker who has not
// left, without the one who holds all of the selected clients now (moving them to her changes
// nothing); the own account is a recall and can always receive; any other is checked as the
// transfer checks its target (status, the parent edge, published keys, i.e. a first desktop
// login). Administrators only; one key look-up per colleague checked.
AppResult<std::vector<TransferReceiver>> list_transfer_receivers(const SharedPool& shared,
                                                                 const std::vector<std::int64_t>& client_ids);

void register_matchmaker_transfer_commands(Catalogue& catalogue);

}  // namespace corvalen
