// The convergence of a client's work orders on a real account database: owner caches recomputed
// from the clients held here, tombstones of work orders this device holds neither client of, and
// the gate that keeps an administrator's or an unplaced device's plaintext.
#include "applier_fixture.hpp"

#include "sync/work_order_custody.hpp"

namespace corvalen::test {
namespace {

// Each test stores clients with their owners, adds work orders between them and runs the
// convergence for one client, then reads back the cached owners and the tombstone mark. What
// happens to a work order depends on who holds both of its clients and on whether the gate lets
// this device tombstone at all.
class WorkOrderCustody : public AppliersTest {
 protected:
  void SetUp() override {
    AppliersTest::SetUp();
    conn.exec("INSERT INTO matchmakers (id, name) VALUES (30, 'A'), (40, 'B')").value();
  }
  // Fills the plaintext columns of the work order and adds one progress record, so a tombstone has
  // something to destroy. An empty optional is stored as a NULL uid.
  std::int64_t work_order(std::optional<std::string> initiator, std::optional<std::string> target) {
    conn.execute("INSERT INTO match_work_orders (batch_id, work_order_uid, initiator_client_uid, target_client_uid, notes, "
                 "ai_match_score, peer_profile_snapshot, termination_reason, termination_reason_code) "
                 "VALUES ('b', ?, ?, ?, '私密备注', 88.5, '{}', '对方说不合适', 'peer_declined')",
                 "wo-" + std::to_string(++made_), initiator, target)
        .value();
    // Read before the next insert, which would replace the last row id with that of the progress
    // record.
    const auto id = conn.last_insert_rowid();
    conn.execute("INSERT INTO match_progress_records (match_work_order_id, raw_input_text, extracted_progress, ai_advice, "
                 "ai_script) VALUES (?, '原话', '进展', '建议', '话术')",
                 id)
        .value();
    return id;
  }
  // Commits before returning, so the checks that follow see the stored outcome.
  sync::WorkOrderConvergence converge(const std::string& client) {
    auto tx = db::Transaction::begin(conn).value();
    auto out = sync::tombstone_client_work_orders(conn, client, kMe);
    EXPECT_TRUE(tx.commit());
    return out.value();
  }
  // Gives owner, co-owner and tombstone flag as one text, for example 30/40/1. IFNULL is needed
  // because in SQL joining a NULL makes the whole text NULL.
  std::string cache(std::int64_t id) {
    return text("SELECT IFNULL(owner_matchmaker_id, 'NULL') || '/' || IFNULL(co_matchmaker_id, 'NULL') || '/' || "
                "(tombstoned_at IS NOT NULL) FROM match_work_orders WHERE id = " + std::to_string(id))
        .value();
  }
  // Keeps the work order uids distinct within a test: wo-1, wo-2 and so on.
  int made_ = 0;
};

TEST_F(WorkOrderCustody, OwnerCachesFollowTheClientsHeldHere) {
  put_member("me-1", kMe);
  put_member("a-1", 30);
  put_member("b-1", 40);
  put_member("a-2", 30);
  put_member("none-1", std::nullopt);
  const auto kept = work_order("me-1", "gone");
  const auto double_loss = work_order("a-1", "b-1");
  const auto same_owner = work_order("a-1", "a-2");
  const auto ownerless = work_order("none-1", "b-1");

  EXPECT_EQ(converge("nobody"), sync::WorkOrderConvergence{});
  auto out = converge("me-1");
  EXPECT_EQ(out.kept, 1u);
  // The other client has no row here, so the co-owner stays NULL; one client held by 10 is enough
  // to keep the work order.
  EXPECT_EQ(cache(kept), "10/NULL/0");
  out = converge("a-1");
  EXPECT_EQ(cache(double_loss), "30/40/1");  // staff with a parent edge: tombstoned
  // Both clients belong to 30, which is written once as owner and not repeated as co-owner.
  EXPECT_EQ(cache(same_owner), "30/NULL/1");
  EXPECT_EQ(out.tombstoned, 2u);
  out = converge("none-1");
  // A client stored without an owner blocks the tombstone, unlike one with no row at all, which
  // the next test shows as lost. The only known owner, 40, takes the first slot although it holds
  // the target.
  EXPECT_EQ(cache(ownerless), "40/NULL/0");
  EXPECT_EQ(out.recomputed_only, 1u);
}

TEST_F(WorkOrderCustody, ATombstoneDestroysThePlaintextOnceAndKeepsTheCode) {
  put_member("x", 30);
  const auto id = work_order("x", "y");
  EXPECT_EQ(converge("x").tombstoned, 1u);
  // Four dashes stand for the four cleared columns; the reason code is the one value left.
  EXPECT_EQ(text("SELECT IFNULL(notes,'-') || IFNULL(ai_match_score,'-') || IFNULL(peer_profile_snapshot,'-') || "
                 "IFNULL(termination_reason,'-') || termination_reason_code FROM match_work_orders WHERE id = " +
                 std::to_string(id)),
            "----peer_declined");
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_progress_records WHERE raw_input_text IS NOT NULL OR extracted_progress "
                  "IS NOT NULL OR ai_advice IS NOT NULL OR ai_script IS NOT NULL"),
            0);
  // Running again tombstones nothing and counts nothing.
  EXPECT_EQ(converge("x"), sync::WorkOrderConvergence{});
}

TEST_F(WorkOrderCustody, TheGateKeepsPlaintextWhereTheLossCannotBeProven) {
  struct Case {
    const char* role;
    std::optional<std::int64_t> parent;
    std::optional<sync::TombstoneGate> gate;
  };
  // An empty gate means tombstoning is allowed, which here needs a role other than admin and a
  // real parent. ADMIN is treated as admin whatever its case, and a parent of 0 counts as unknown,
  // not as an edge.
  const Case cases[] = {
      {"admin", std::nullopt, sync::TombstoneGate::Root},
      {"ADMIN", 1, sync::TombstoneGate::RootlessAdmin},
      {"staff", std::nullopt, sync::TombstoneGate::StaffWithoutEdge},
      {"staff", 0, sync::TombstoneGate::EdgeUnknown},
      {"test", 1, std::nullopt},
  };
  put_member("x", 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    set_verified_identity({kMe, c.role});
    conn.execute("UPDATE matchmakers SET parent_matchmaker_id = ? WHERE id = 10", c.parent).value();
    EXPECT_EQ(sync::check_tombstone_gate(conn, kMe), c.gate);
  }
  conn.exec("DELETE FROM matchmakers WHERE id = 10").value();
  EXPECT_EQ(sync::check_tombstone_gate(conn, kMe), sync::TombstoneGate::EdgeUnknown);
  clear_identity_cache();
  // The row returns with a valid parent, so the cleared identity is the only thing left that can
  // close the gate.
  conn.exec("INSERT OR IGNORE INTO matchmakers (id, name, parent_matchmaker_id) VALUES (10, 'me', 1)").value();
  EXPECT_EQ(sync::check_tombstone_gate(conn, kMe), sync::TombstoneGate::RoleUnknown);

  // With the gate not clear a double loss only recomputes.
  set_verified_identity({kMe, "admin"});
  const auto id = work_order("x", "y");
  // The owner cache is still written (30, with y unknown), but the plaintext stays because this
  // admin has a parent.
  EXPECT_EQ(converge("x").recomputed_only, 1u);
  EXPECT_EQ(cache(id), "30/NULL/0");
}

TEST_F(WorkOrderCustody, RowsWithoutBothClientUidsAreLeftAlone) {
  put_member("x", 30);
  const auto old = work_order("x", std::nullopt);
  const auto full = work_order("x", "y");
  auto out = converge("x");
  EXPECT_EQ(out.skipped, 1u);
  EXPECT_EQ(out.tombstoned, 1u);
  // A skipped row does not even get its owner cache, although x is known to be with 30. The
  // complete row in the same run is still handled.
  EXPECT_EQ(cache(old), "NULL/NULL/0");
  EXPECT_EQ(cache(full), "30/NULL/1");
}

TEST_F(WorkOrderCustody, ATransferredClientsWorkOrdersAreTombstonedByTheTransfer) {
  put_member("mine", kMe, "李四");
  const auto id = work_order("mine", "elsewhere");
  // No convergence is called here: applying the transfer must run it, and after the owner has
  // changed, since the cache below already shows 30.
  ASSERT_TRUE(apply(event("member_transferred", {{"client_uid", "mine"}, {"new_matchmaker_id", 30}})).is_applied());
  EXPECT_EQ(cache(id), "30/NULL/1");
  // The progress record itself survives; only its text is cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_progress_records WHERE raw_input_text IS NULL"), 1);
}

}  // namespace
}  // namespace corvalen::test
