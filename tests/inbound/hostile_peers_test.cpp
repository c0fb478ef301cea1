// What one broken or hostile device of the agency can do to the administrator's device, driven
// through the real round against the stand-in relay: senders not known yet, envelopes that cannot
// be processed, clocks far ahead, identity keys swapped after verification, oversized payloads and
// replays under new envelope ids. Nothing of it may stall the others' events, be applied, or go
// uncounted in the sync status.
#include <limits>

#include <gtest/gtest.h>

#include "inbound/inbound_fixture.hpp"
#include "sync/event_subscriber/holding_store.hpp"
#include "sync/key_directory.hpp"
#include "sync/payload_budget.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

class HostilePeerTest : public InboundRoundTest {
 protected:
  nlohmann::json status() {
    auto reply = invoke(app, "get_sync_status", {{"matchmakerId", admin.id()}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  }
  std::int64_t held(const std::string& reason) {
    return count("SELECT COUNT(*) FROM sync_held_envelopes WHERE reason = '" + reason + "'");
  }
  std::int64_t refused(const std::string& reason) {
    return count("SELECT COUNT(*) FROM sync_refused_events WHERE reason = '" + reason + "'");
  }
  std::int64_t clients(const std::string& uid) {
    return count("SELECT COUNT(*) FROM members WHERE client_uid = '" + uid + "'");
  }
  // A sync event of `sender` with a clock of the caller's choosing, sealed and uploaded.
  sync::EncryptedSyncEvent send_with_clock(const SyncDevice& sender, sync::SyncEvent event, std::int64_t clock) {
    event.lamport_clock = clock;
    return sender.send_plaintext(event.event_id, *sync::serialize_sync_event(event), admin.id());
  }
};

TEST_F(HostilePeerTest, ASenderWithoutLocalRowsIsHeldAndAppliedOnceTheRowsAreThere) {
  // A new administrator device: the staff's row is not here yet.
  ASSERT_TRUE(db.connect().execute("DELETE FROM matchmakers WHERE id = ?", staff.id()));
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());

  auto first = round();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (sync::PulledEventsSummary{.member_unsettled = 1, .held = 1}));
  EXPECT_EQ(clients("c-1"), 0);
  EXPECT_EQ(held("not_yet"), 1);
  EXPECT_EQ(pending_on_relay(), 0u);  // off the relay's list, kept here
  EXPECT_EQ(status()["heldEventsCount"], 1);

  // Nothing changed: still held, not refused.
  ASSERT_TRUE(round());
  EXPECT_EQ(held("not_yet"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_refused_events"), 0);

  ASSERT_TRUE(db.connect().execute(
      "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES (?, 'm', '红娘', '在职', ?)",
      staff.id(), admin.id()));
  auto later = round();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->applied, 1u);
  EXPECT_EQ(clients("c-1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes"), 0);
  EXPECT_EQ(status()["heldEventsCount"], 0);
}

TEST_F(HostilePeerTest, UnprocessableEnvelopesNeverFillTheWindow) {
  // 520 validly signed envelopes whose plaintext is no JSON, then one genuine client from each of
  // two other devices.
  for (int i = 0; i < 520; ++i) staff.send_plaintext("junk-" + std::to_string(i), "not json {", admin.id());
  other_staff.send(sync::new_sync_event("member_created", member("c-a", other_staff.id(), "乙"), other_staff.id()),
                   admin.id());
  third_staff.send(sync::new_sync_event("member_created", member("c-b", third_staff.id(), "丙"), third_staff.id()),
                   admin.id());

  auto first = round();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->failed, 500u);
  auto second = round();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->applied, 2u);
  EXPECT_EQ(second->failed, 20u);
  EXPECT_EQ(clients("c-a"), 1);
  EXPECT_EQ(clients("c-b"), 1);
  EXPECT_EQ(pending_on_relay(), 0u);
  EXPECT_EQ(held("unreadable"), 520);

  // Kept and counted after a round that had nothing new, and never tried again by this build.
  log::Capture lines;
  ASSERT_TRUE(round());
  EXPECT_FALSE(lines.contains("Retrying"));
  auto s = status();
  EXPECT_EQ(s["failedEventsCount"], 520);
  ASSERT_TRUE(s["lastApplyError"].is_string()) << s;
  EXPECT_NE(s["lastApplyError"].get<std::string>().find("Invalid event payload"), std::string::npos);
  // An envelope held by another build is tried again (and stays held when it still cannot be read).
  ASSERT_TRUE(db.connect().execute("UPDATE sync_held_envelopes SET app_version = '0.0.1' WHERE event_id = 'junk-7'"));
  ASSERT_TRUE(round());
  EXPECT_EQ(count("SELECT attempts FROM sync_held_envelopes WHERE event_id = 'junk-7'"), 2);
  EXPECT_EQ(held("unreadable"), 520);
}

TEST_F(HostilePeerTest, AClockFarAheadOrNearTheLimitIsRefusedAndNeverPassedOn) {
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  ASSERT_TRUE(round());
  const std::string clock_sql = "SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = " +
                                std::to_string(admin.id());
  const std::int64_t local = count(clock_sql);

  struct Case {
    std::int64_t clock;
    bool applied;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : std::vector<Case>{{max, false},
                                         {max - 1, false},
                                         {local + sync::kLamportClockMaxLead + 1, false},
                                         {local + sync::kLamportClockMaxLead, true}}) {
    auto event = sync::new_sync_event("member_updated", member("c-1", staff.id(), "改" + std::to_string(c.clock)),
                                      staff.id());
    send_with_clock(staff, event, c.clock);
    auto summary = round();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->applied, c.applied ? 1u : 0u) << c.clock;
    EXPECT_EQ(summary->rejected, c.applied ? 0u : 1u) << c.clock;
    EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE name = '改" + std::to_string(c.clock) + "'"),
              c.applied ? 1 : 0);
  }
  EXPECT_EQ(refused("clock_out_of_bounds"), 3);
  EXPECT_EQ(status()["refusedEventsCount"], 3);
  // Only the accepted value moved the clock, by one.
  EXPECT_EQ(count(clock_sql), local + sync::kLamportClockMaxLead + 1);
  // The client can still be updated by an ordinary next edit.
  send_with_clock(staff, sync::new_sync_event("member_updated", member("c-1", staff.id(), "再改"), staff.id()),
                  local + sync::kLamportClockMaxLead + 2);
  ASSERT_EQ(round()->applied, 1u);
  EXPECT_EQ(clients("c-1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE name = '再改'"), 1);
}

TEST_F(HostilePeerTest, AnIdentityKeySwappedAfterVerificationHoldsTheEventsUntilVerifiedAgain) {
  auto fingerprint = [&] { return sync::key_fingerprint(sync::fetch_receiver_public_keys(staff.id())->identity_public_key); };
  auto verify = [&](const std::string& scanned) {
    return invoke(app, "verify_key_fingerprint", {{"matchmakerId", staff.id()}, {"scannedFingerprint", scanned}});
  };
  auto verified = verify(fingerprint());
  ASSERT_TRUE(verified.ok) << verified.value;
  EXPECT_EQ(verified.value, true);
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  ASSERT_EQ(round()->applied, 1u);

  // The relay now serves another identity key for the staff account, and events signed with it.
  staff.make_keys();
  staff.send(sync::new_sync_event("member_created", member("c-2", staff.id(), "假"), staff.id()), admin.id());
  auto swapped = round();
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(*swapped, (sync::PulledEventsSummary{.held = 1}));
  EXPECT_EQ(clients("c-2"), 0);
  EXPECT_EQ(held("key_changed"), 1);
  auto s = status();
  EXPECT_EQ(s["heldEventsCount"], 1);
  ASSERT_EQ(s["heldReasons"].size(), 1u) << s;
  EXPECT_EQ(s["heldReasons"][0]["diagnostic"], sync::kKeyChangedText);
  // A second round changes nothing.
  ASSERT_TRUE(round());
  EXPECT_EQ(clients("c-2"), 0);

  // A wrong fingerprint pins nothing; the user verifying the new key releases the event.
  EXPECT_EQ(verify("00").value, false);
  ASSERT_TRUE(round());
  EXPECT_EQ(clients("c-2"), 0);
  ASSERT_EQ(verify(fingerprint()).value, true);
  auto released = round();
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->applied, 1u);
  EXPECT_EQ(clients("c-2"), 1);
  EXPECT_EQ(status()["heldEventsCount"], 0);
}

TEST_F(HostilePeerTest, TheStatusCountsFailuresHoldsAndRefusalsAcrossRoundsAndRotations) {
  // A round with nothing to apply is a sync.
  EXPECT_TRUE(status()["lastSyncAt"].is_null());
  ASSERT_TRUE(round());
  auto s = status();
  ASSERT_TRUE(s["lastSyncAt"].is_string()) << s;

  // Unreadable envelopes, one sealed for a key the administrator has since rotated away twice,
  // and a forged one.
  staff.send(sync::new_sync_event("member_created", member("c-old", staff.id(), "旧"), staff.id()), admin.id());
  admin.rotate();
  admin.rotate();
  for (int i = 0; i < 3; ++i) staff.send_plaintext("junk-" + std::to_string(i), "[]", admin.id());
  auto forged = staff.seal_plaintext("forged-1", "{}", admin.id());
  forged.signature = std::string(128, 'a');
  staff.upload(forged);

  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->failed, 4u);
  EXPECT_EQ(summary->rejected, 1u);
  EXPECT_EQ(held("undecryptable"), 1);
  EXPECT_EQ(held("unreadable"), 3);
  EXPECT_EQ(pending_on_relay(), 0u);
  for (int i = 0; i < 2; ++i) {
    s = status();
    EXPECT_EQ(s["failedEventsCount"], 4) << s;
    EXPECT_EQ(s["refusedEventsCount"], 1) << s;
    EXPECT_TRUE(s["lastApplyError"].is_string()) << s;
    // The failures stand, so their time does too, also after a round that only retried them.
    EXPECT_TRUE(s["lastApplyFailedAt"].is_string()) << s;
    EXPECT_TRUE(s["lastSyncAt"].is_string()) << s;
    std::int64_t listed = 0;
    for (const auto& group : s["heldReasons"]) listed += group["count"].get<std::int64_t>();
    EXPECT_EQ(listed, s["heldEventsCount"]) << s;
    // A round with nothing new and another rotation leave the counts as they were.
    ASSERT_TRUE(round());
    admin.rotate();
  }
}

// After two rotations of the receiver no pair of keys opens an envelope sealed before them: the
// device writes one line for it when it is held, none per pair of keys tried, and none again when
// later rounds retry it.
TEST_F(HostilePeerTest, AnEnvelopeNoKeyOpensWritesOneLineNotOnePerKeyTried) {
  staff.send(sync::new_sync_event("member_created", member("c-old", staff.id(), "旧"), staff.id()), admin.id());
  admin.rotate();
  admin.rotate();
  log::Capture capture;
  auto lines_with = [&](std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.find(needle) != std::string::npos;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    auto summary = round();
    ASSERT_TRUE(summary) << summary.error();
  }
  EXPECT_EQ(held("undecryptable"), 1);
  EXPECT_EQ(lines_with("possible tampering"), 0u);
  EXPECT_EQ(lines_with("Decryption failed for event"), 1u);
}

TEST_F(HostilePeerTest, APlaintextOverTheSendersBudgetIsRefusedOnReceipt) {
  // The member record padded to exactly the budget, and one byte more.
  auto padded = [&](const std::string& uid, std::size_t extra) {
    auto event = sync::new_sync_event("member_created", member(uid, staff.id(), "大"), staff.id());
    event.lamport_clock = 1;
    event.data["notes"] = "";
    const std::size_t base = sync::serialize_sync_event(event)->size();
    event.data["notes"] = std::string(sync::kPayloadBudget - base + extra, 'x');
    return event;
  };
  auto within = padded("c-in", 0);
  auto over = padded("c-over", 1);
  ASSERT_EQ(sync::serialize_sync_event(within)->size(), sync::kPayloadBudget);
  std::vector<sync::EncryptedSyncEvent> envelopes;
  for (const auto& event : {within, over})
    envelopes.push_back(staff.seal_plaintext(event.event_id, *sync::serialize_sync_event(event), admin.id()));

  auto summary = sync::process_pulled_events(db.pool(), admin.id(), envelopes, "Sync");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->applied, 1u);
  EXPECT_EQ(summary->rejected, 1u);
  EXPECT_EQ(clients("c-in"), 1);
  EXPECT_EQ(clients("c-over"), 0);
  EXPECT_EQ(refused("over_budget"), 1);
}

TEST_F(HostilePeerTest, APayloadNestedPastTheReadersLimitIsRefusedForGood) {
  // The payload's object, "data" and then `arrays` nested arrays under one more member.
  auto nested = [&](const std::string& uid, std::size_t arrays) {
    auto event = sync::new_sync_event("member_created", member(uid, staff.id(), "深"), staff.id());
    event.lamport_clock = 1;
    event.data["hobbies"] = "@deep@";
    std::string text = *sync::serialize_sync_event(event);
    text.replace(text.find("\"@deep@\""), 8, std::string(arrays, '[') + std::string(arrays, ']'));
    return staff.seal_plaintext(event.event_id, text, admin.id());
  };
  std::vector<sync::EncryptedSyncEvent> envelopes{nested("c-in", 510), nested("c-over", 511)};

  auto summary = sync::process_pulled_events(db.pool(), admin.id(), envelopes, "Sync");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->rejected, 1u);
  EXPECT_EQ(summary->held, 0u);
  EXPECT_EQ(clients("c-over"), 0);
  EXPECT_EQ(refused("too_deep"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_held_envelopes"), 0);  // nothing kept for a retry
  // The one at the limit is read and applied.
  EXPECT_EQ(summary->applied, 1u);
  EXPECT_EQ(clients("c-in"), 1);
}

TEST_F(HostilePeerTest, AReplayUnderANewEnvelopeIdIsRecognisedByTheSignedEventId) {
  staff.send(sync::new_sync_event("member_created", member("c-1", staff.id(), "甲"), staff.id()), admin.id());
  auto update = sync::new_sync_event("member_updated", member("c-1", staff.id(), "乙"), staff.id());
  staff.send(update, admin.id());
  ASSERT_EQ(round()->applied, 2u);
  staff.send(sync::new_sync_event("member_updated", member("c-1", staff.id(), "丙"), staff.id()), admin.id());
  ASSERT_EQ(round()->applied, 1u);

  // The older update again, byte for byte, under envelope ids of the relay's choosing.
  update.lamport_clock = 2;
  const std::string plaintext = *sync::serialize_sync_event(update);
  staff.send_plaintext("replay-1", plaintext, admin.id());
  staff.send_plaintext("replay-2", plaintext, admin.id());
  const std::int64_t clock =
      count("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = " + std::to_string(admin.id()));
  auto summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (sync::PulledEventsSummary{.skipped = 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM members WHERE client_uid = 'c-1' AND name = '丙'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflict_log"), 0);
  EXPECT_EQ(count("SELECT lamport_clock FROM sync_metadata WHERE matchmaker_id = " + std::to_string(admin.id())),
            clock);
  EXPECT_EQ(pending_on_relay(), 0u);

  // A replay of an event that is itself still held is no second copy either.
  ASSERT_TRUE(db.connect().execute("DELETE FROM matchmakers WHERE id = ?", other_staff.id()));
  auto waiting = sync::new_sync_event("member_created", member("c-9", other_staff.id(), "丁"), other_staff.id());
  waiting.lamport_clock = 1;
  const std::string waiting_text = *sync::serialize_sync_event(waiting);
  other_staff.send_plaintext(waiting.event_id, waiting_text, admin.id());
  other_staff.send_plaintext("replay-3", waiting_text, admin.id());
  summary = round();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->held, 1u);
  EXPECT_EQ(summary->skipped, 1u);
  EXPECT_EQ(held("not_yet"), 1);
}

TEST_F(InboundRoundTest, EachRefusalOfAnEnvelopeHasItsOwnLine) {
  auto good = staff.seal_plaintext("e-0", *sync::serialize_sync_event(sync::new_sync_event(
                                              "member_created", member("c-1", staff.id(), "甲"), staff.id())),
                                   admin.id());
  struct Case {
    std::string id;
    std::string payload;
    std::string signature;
    std::string line;
  };
  std::vector<Case> cases{
      {"bad-payload", "zz", good.signature, "[Sync] Invalid hex payload for event bad-payload: "},
      {"bad-signature-hex", good.encrypted_payload, "zz", "[Sync] Invalid hex signature for event bad-signature-hex: "},
      {"short-signature", good.encrypted_payload, "abcd", "[Security] Signature check error for event short-signature: "},
      {"forged", good.encrypted_payload, std::string(128, '0'),
       "[Security] Signature verification FAILED for event forged. Dropping. 已回执不再重试"},
  };
  for (const Case& c : cases) {
    auto envelope = good;
    envelope.event_id = c.id;
    envelope.encrypted_payload = c.payload;
    envelope.signature = c.signature;
    log::Capture lines;
    auto summary = sync::process_pulled_events(db.pool(), admin.id(), {envelope}, "Sync");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->rejected, 1u) << c.id;
    EXPECT_TRUE(lines.contains(c.line)) << c.id;
  }

  // Offline: the line as it stands, nothing recorded.
  cloud.stop();
  log::Capture lines;
  ASSERT_TRUE(round());
  auto all = lines.lines();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& l) {
    return l.size() >= 29 && l.compare(l.size() - 29, 29, "[Sync] Offline, skipping sync") == 0;
  }));
}

}  // namespace
}  // namespace corvalen::test
