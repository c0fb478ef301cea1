// The member payload of outgoing member events, alone and with the receiver's attachment block and
// the client's custody generation read from a real account database.
#include <gtest/gtest.h>

#include "support/account_db.hpp"
#include "sync/attachment_payload.hpp"
#include "sync/member_payload.hpp"

namespace corvalen::test {
namespace {

using sync::SensitivePublishDecision;

// Height and income are negative, and the folder, the car flag and both JSON texts stay unset, so
// the tests can see how odd and missing values travel. The revision, 9, differs from the 7 used in
// the plaintext decisions, which shows which of the two gets sent.
models::Member sample_member() {
  models::Member m;
  m.id = 42;
  m.matchmaker_id = 3;
  m.client_uid = "client-1";
  m.name = "张三";
  m.gender = "male";
  m.height = -5;
  m.annual_income = -100;
  m.has_house = true;
  m.cert_phone = true;
  m.status = "待审核";
  m.created_at = "2024-05-01 10:00:00";
  m.updated_at = "2024-05-02 10:00:00";
  m.sensitive_revision = 9;
  return m;
}

// nlohmann::json keeps object keys in a std::map, so they come out sorted whatever order the
// builder inserted them in.
std::vector<std::string> keys_of(const nlohmann::json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(MemberPayload, CarriesEveryMemberKeyInByteOrder) {
  auto p = sync::build_member_payload(sample_member(), SensitivePublishDecision::old_format());
  // The whole list is compared, so a key added to or dropped from the payload fails here even if
  // no other check reads it.
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"annual_income", "avatar_url", "birth_date", "cert_assets", "cert_car",
                                      "cert_education", "cert_face", "cert_house", "cert_marriage", "cert_phone",
                                      "cert_real_name", "client_uid", "created_at", "current_residence",
                                      "extra_profile", "folder_id", "gender", "has_car", "has_house", "height",
                                      "highest_education", "id", "is_state_employee", "marital_status",
                                      "matchmaker_id", "mate_preferences", "membership_expire_time", "name",
                                      "native_place", "registration_time", "status", "updated_at", "weight"}));
  EXPECT_EQ(p["extra_profile"], "{}");  // absent JSON texts travel as "{}", never null
  EXPECT_EQ(p["mate_preferences"], "{}");
  EXPECT_TRUE(p["folder_id"].is_null());
  // An unset has_car stays null, while cert_car, equally unset in the sample, arrives as false.
  EXPECT_TRUE(p["has_car"].is_null());
  EXPECT_EQ(p["has_house"], true);
  EXPECT_EQ(p["cert_car"], false);
  // Negative numbers pass through unchanged; the builder neither clamps nor rejects them.
  EXPECT_EQ(p["height"], -5);
  EXPECT_EQ(p["annual_income"], -100);
  // The member's own revision does not travel without a plaintext decision.
  EXPECT_FALSE(p.contains("sensitive_revision"));
  // Two builds from equal members must give the same text, so nothing such as the current time may
  // enter the payload.
  EXPECT_EQ(p.dump(), sync::build_member_payload(sample_member(), SensitivePublishDecision::old_format()).dump());

  models::Member with_texts = sample_member();
  with_texts.extra_profile = R"({"phone":"sealed"})";
  with_texts.mate_preferences = R"({"ageMin":25})";
  auto q = sync::build_member_payload(with_texts, SensitivePublishDecision::old_format());
  EXPECT_EQ(q["extra_profile"], R"({"phone":"sealed"})");  // a string value, not a nested object
  EXPECT_EQ(q["mate_preferences"], R"({"ageMin":25})");
}

TEST(MemberPayload, PlaintextDecisionAddsItsThreeKeys) {
  // The member holds revision 9 and the decision 7; the 7 expected below shows that the decision's
  // value is the one sent.
  SensitivePublishDecision none_left_out{SensitivePublishDecision::Kind::PlaintextV2, {}, 7};
  auto p = sync::build_member_payload(sample_member(), none_left_out);
  EXPECT_EQ(p["sensitive_fields_encoding"], "plaintext_v2");
  // With no field left out the key is still present, as an empty array.
  EXPECT_EQ(p["sensitive_fields_unavailable"], nlohmann::json::array());
  EXPECT_EQ(p["sensitive_revision"], 7);

  SensitivePublishDecision some{SensitivePublishDecision::Kind::PlaintextV2, {"phone", "qq"}, 7};
  EXPECT_EQ(sync::build_member_payload(sample_member(), some)["sensitive_fields_unavailable"],
            nlohmann::json::array({"phone", "qq"}));
}

class MemberPayloadWithAttachments : public ::testing::Test {
 protected:
  MemberPayloadWithAttachments() : db(app, 3), conn(db.connect()) {}
  // Entity id 42 must match sample_member's id, or the builder would not find the row. The
  // creation time is fixed because the expected attachment uid is derived from it. A failed ASSERT
  // leaves only this helper, and the calling test runs on.
  void attach(const std::string& name, const std::string& hash) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO attachments (entity_type, entity_id, file_name, file_path, file_type, content_hash, created_at) "
        "VALUES ('member', 42, ?, 'x', 'pdf', ?, '2024-05-01 10:00:00')",
        name, hash));
  }
  // Without a backfill argument the generation comes from client_backfill_marks; a given one
  // replaces it.
  nlohmann::json build(const models::Member& m, std::optional<std::int64_t> backfill = std::nullopt) {
    return sync::build_member_payload_with_attachments(db.pool(), m, SensitivePublishDecision::old_format(), backfill,
                                                       7);
  }

  // Declaration order matters: db is built from app and conn from db, and they are destroyed in
  // reverse.
  TestApp app;
  AccountDb db;
  db::Connection conn;
};

TEST_F(MemberPayloadWithAttachments, AddsTheReceiversBlockAndTheCustodyGeneration) {
  auto bare = build(sample_member());
  EXPECT_EQ(bare["attachments"], nlohmann::json::array());  // no attachments: an empty array, never missing
  EXPECT_EQ(bare["backfill_version"], 0);                    // no mark: generation 0

  attach("a.pdf", "h1");
  attach("b.pdf", "h2");
  ASSERT_TRUE(conn.execute("INSERT INTO client_backfill_marks (client_uid, backfill_version) VALUES ('client-1', 4)"));
  auto p = build(sample_member());
  ASSERT_EQ(p["attachments"].size(), 2u);
  // The uid is recomputed from the values attach stored for a.pdf, so this also checks that the
  // first attachment inserted comes first.
  EXPECT_EQ(p["attachments"][0]["attachment_uid"],
            sync::derive_attachment_uid("client-1", "member", "h1", "a.pdf", 0, "2024-05-01 10:00:00"));
  EXPECT_EQ(p["backfill_version"], 4);
  EXPECT_EQ(build(sample_member(), 11)["backfill_version"], 11);  // a caller's generation wins

  // Without a client uid there is neither key, whatever the member has attached.
  models::Member anonymous = sample_member();
  // The attachment rows and the mark remain in the database, and a generation is passed in as
  // well, so only the missing uid can account for the absent keys.
  anonymous.client_uid.reset();
  auto a = build(anonymous, 11);
  EXPECT_TRUE(a["client_uid"].is_null());
  EXPECT_FALSE(a.contains("attachments"));
  EXPECT_FALSE(a.contains("backfill_version"));
}

TEST_F(MemberPayloadWithAttachments, UnreadableAttachmentsGiveAnEmptyArray) {
  // With the table gone the attachment query fails. The payload is still built, and its empty
  // array looks the same as that of a member with no attachments.
  ASSERT_TRUE(conn.execute("DROP TABLE attachments"));
  auto p = build(sample_member());
  EXPECT_EQ(p["attachments"], nlohmann::json::array());
  EXPECT_EQ(p["client_uid"], "client-1");
}

}  // namespace
}  // namespace corvalen::test
