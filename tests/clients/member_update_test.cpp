// Saving an edited member: the ciphertexts it keeps, the snapshot guard, the revision guard against
// concurrent writes, the staff scope, and the label repair, through the dispatcher.
#include <atomic>
#include <latch>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "clients_fixture.hpp"
#include "domain/sensitive.hpp"
#include "runtime/worker_pool.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

using nlohmann::json;

constexpr const char* kConflictWire =
    R"({"error":"CONFLICT","message":"档案已被改动: 这条客户在你编辑期间已被改动，请刷新后重试"})";

// Both writers' turns of a pool, held by threads of their own until release().
class HeldTurns {
 public:
  explicit HeldTurns(const db::PoolHandle& pool) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, pool] {
        auto turn = pool->acquire_for_write();
        EXPECT_TRUE(turn);
        held_.count_down();
        release_.wait();
      });
    }
    held_.wait();
  }
  ~HeldTurns() { release(); }
  HeldTurns(const HeldTurns&) = delete;
  HeldTurns& operator=(const HeldTurns&) = delete;
  void release() {
    if (threads_.empty()) return;
    release_.count_down();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::latch held_{2};
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

// The replies of commands sent without waiting for them, in the order they came.
struct Replies {
  std::mutex mutex;
  std::vector<std::pair<std::string, Reply>> got;  // the sender's tag and the reply
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

class MemberUpdate : public test::Agency {
 protected:
  // Sends a command through the dispatcher as the page does and goes on; its reply lands in
  // `replies` under `tag`.
  void send(const std::shared_ptr<Replies>& replies, std::string tag, std::string_view command, json args) {
    Invocation inv{std::string(command), std::move(args), false, [replies, tag = std::move(tag)](Reply r) {
                     std::lock_guard lock(replies->mutex);
                     replies->got.emplace_back(tag, std::move(r));
                   }};
    ASSERT_TRUE(invoke_handler(app, std::move(inv)));
  }
  // The page's edit form of a member as the detail read gave it.
  json form(std::int64_t id, json changes = json::object()) {
    auto detail = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
    EXPECT_TRUE(detail.ok) << detail.wire;
    json data = detail.value;
    for (auto& [k, v] : changes.items()) data[k] = v;
    return data;
  }
  test::IpcReply save(std::int64_t id, const json& data, std::optional<std::string> snapshot = std::nullopt) {
    json args = {{"id", id}, {"data", data}};
    if (snapshot) args["sensitiveSnapshot"] = *snapshot;
    return call("update_member", args);
  }
  // A save as the edit page makes it: the record beside the values its form was loaded with.
  test::IpcReply save_edits(std::int64_t id, const json& loaded, const json& data) {
    return call("update_member", {{"id", id}, {"data", data}, {"loadedData", loaded}});
  }
  std::int64_t revision(std::int64_t id) {
    return integer("SELECT sensitive_revision FROM members WHERE id = ?", id).value_or(-1);
  }
  // Waits until the audits of the detail reads so far (`reads` of them) are written: they take a
  // writer's turn of their own after the reads, which would otherwise count among the writes a
  // test sees waiting for theirs.
  void reads_settled(std::int64_t id, std::int64_t reads) {
    EXPECT_TRUE(test::eventually([&] { return audit_count("member.view_detail", id) == reads; }, std::chrono::seconds(60)))
        << audit_count("member.view_detail", id) << " of " << reads << " detail reads audited";
  }
};

TEST_F(MemberUpdate, ResavingAPhoneKeepsItsCiphertextByteForByte) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"wechat", "wx_keep"}, {"qq", "123456"}});
  const json stored = extra_profile(id);
  const auto hash = text("SELECT phone_hash FROM members WHERE id = ?", id);

  json data = form(id);
  ASSERT_EQ(data["phone"], "13812345678");
  auto r = save(id, data, data["sensitiveSnapshot"].get<std::string>());
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value, nullptr);
  const json after = extra_profile(id);
  EXPECT_EQ(after["phone"], stored["phone"]);
  EXPECT_EQ(after["wechat"], stored["wechat"]);
  EXPECT_EQ(after["qq"], stored["qq"]);
  EXPECT_EQ(text("SELECT phone_hash FROM members WHERE id = ?", id), hash);
  EXPECT_EQ(revision(id), 2);
  EXPECT_EQ(audit_count("member.update", id), 1);

  // The second unchanged save raises the revision again.
  ASSERT_TRUE(save(id, data).ok);
  EXPECT_EQ(revision(id), 3);
}

TEST_F(MemberUpdate, ContactValuesFollowTheFormKeyByKey) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"wechat", "wx_before"}, {"qq", "123456"}});
  const json stored = extra_profile(id);
  const auto wechat_hash = text("SELECT wechat_hash FROM members WHERE id = ?", id);

  json data = form(id);
  data["phone"] = "«unreadable»";  // the page could not open it
  data.erase("wechat");            // the form left it out
  data["qq"] = "";                 // cleared
  data["otherSocialMedia"] = "微博 @lin";
  ASSERT_TRUE(save(id, data).ok);

  const json after = extra_profile(id);
  EXPECT_EQ(after["phone"], stored["phone"]);
  EXPECT_EQ(after["wechat"], stored["wechat"]);
  EXPECT_EQ(after["qq"], "");
  EXPECT_NE(after["otherSocialMedia"], "微博 @lin");
  EXPECT_EQ(decrypt_sensitive_value(after["otherSocialMedia"].get<std::string>(), owner).value(), "微博 @lin");
  EXPECT_EQ(text("SELECT wechat_hash FROM members WHERE id = ?", id), wechat_hash);
  EXPECT_TRUE(text("SELECT phone_hash FROM members WHERE id = ?", id).has_value());

  data = form(id, {{"phone", ""}, {"wechat", "wx_after"}});
  ASSERT_TRUE(save(id, data).ok);
  EXPECT_EQ(extra_profile(id)["phone"], "");
  EXPECT_FALSE(text("SELECT phone_hash FROM members WHERE id = ?", id).has_value());
  EXPECT_NE(text("SELECT wechat_hash FROM members WHERE id = ?", id), wechat_hash);
  auto dup = call("check_duplicate_contact", {{"wechat", "wx_after"}, {"matchmakerId", owner}});
  EXPECT_EQ(dup.value.get<std::string>().rfind("该微信号已存在，当前归属于红娘：", 0), 0u) << dup.wire;
}

TEST_F(MemberUpdate, PlainColumnsAreReplacedByTheForm) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"hasHouse", true}, {"status", "服务中"}, {"avatarUrl", "avatars/a.png"}, {"height", 170}});
  ASSERT_TRUE(save(id, {{"matchmakerId", owner}, {"name", "新名字"}}).ok);
  {
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare("SELECT name, has_house, status, avatar_url, height FROM members WHERE id = ?");
    st->bind(1, id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->get_text(0), "新名字");
    EXPECT_EQ(st->get_int(1), 0);
    EXPECT_EQ(st->get_text(2), "待审核");
    EXPECT_EQ(st->get_text(3), "avatars/a.png");
    EXPECT_TRUE(st->is_null(4));
    st->reset();
  }

  // The name column is NOT NULL: a form without a name is refused and changes nothing.
  auto nameless = save(id, {{"matchmakerId", owner}, {"name", ""}});
  ASSERT_FALSE(nameless.ok);
  EXPECT_EQ(nameless.value["error"], "DATABASE_ERROR");
  EXPECT_EQ(text("SELECT name FROM members WHERE id = ?", id), "新名字");

  auto textual = save(id, {{"matchmakerId", std::to_string(owner)}, {"name", "x"}});
  EXPECT_EQ(textual.wire, R"({"error":"UNKNOWN_ERROR","message":"错误: 缺少 matchmakerId 参数"})");
}

TEST_F(MemberUpdate, AStaleSnapshotIsAConflictAndChangesNothing) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}});
  json data = form(id);
  const std::string snapshot = data["sensitiveSnapshot"];
  ASSERT_EQ(snapshot.size(), 32u);

  // Another save lands while the first form is open.
  ASSERT_TRUE(save(id, form(id, {{"phone", "13999999999"}})).ok);
  const json stored = extra_profile(id);
  auto stale = save(id, form(id, {{"phone", "13700000000"}}), snapshot);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.wire, kConflictWire);
  EXPECT_EQ(extra_profile(id), stored);
  EXPECT_EQ(revision(id), 2);
  EXPECT_EQ(audit_count("member.update", id), 1);

  EXPECT_TRUE(save(id, form(id), "").ok) << "an empty snapshot skips the guard";
}

TEST_F(MemberUpdate, ConcurrentSavesNeverOverwriteEachOther) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}});
  const json data = form(id);
  constexpr int kSavers = 8;
  std::atomic<int> saved{0};
  std::atomic<int> conflicts{0};
  std::atomic<int> other{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      json mine = data;
      mine["phone"] = fmt::format("1380000000{}", i);
      auto r = save(id, mine);
      if (r.ok) ++saved;
      else if (r.wire == kConflictWire) ++conflicts;
      else ++other;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(saved + conflicts, kSavers);
  EXPECT_GE(saved.load(), 1);
  // Every save that reported success moved the revision exactly once; none was lost.
  EXPECT_EQ(revision(id), 1 + saved.load());
  EXPECT_EQ(audit_count("member.update", id), saved.load());
}

TEST_F(MemberUpdate, ASaveBesideItsLoadedValuesWritesOnlyTheEditedKeysOverWhatChangedMeanwhile) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"wechat", "wx_before"}, {"hobbies", "读书"},
                              {"currentResidence", "杭州"}});
  const json loaded = form(id);
  // Another save lands while the form is open.
  ASSERT_TRUE(save(id, form(id, {{"hobbies", "游泳"}, {"qq", "12345"}})).ok);

  // The user clears the WeChat id and moves the client; the QQ and other social fields she never
  // touched come back as '' (the form's empty text), the hobbies as she loaded them.
  json data = loaded;
  data["wechat"] = "";
  data["currentResidence"] = "上海";
  data["qq"] = "";
  data["otherSocialMedia"] = "";
  auto r = save_edits(id, loaded, data);
  ASSERT_TRUE(r.ok) << r.wire;
  // In the form's order: the contacts above the places, the hobbies far below.
  EXPECT_EQ(r.value, json({{"savedFields", {"wechat", "currentResidence"}},
                           {"keptFields", {"qq", "hobbies"}},
                           {"conflictFields", json::array()}}));
  const json after = extra_profile(id);
  EXPECT_EQ(after["wechat"], "");
  EXPECT_FALSE(text("SELECT wechat_hash FROM members WHERE id = ?", id).has_value());
  EXPECT_EQ(decrypt_sensitive_value(after["qq"].get<std::string>(), owner).value(), "12345");
  EXPECT_EQ(after["hobbies"], "游泳");
  EXPECT_EQ(text("SELECT current_residence FROM members WHERE id = ?", id), "上海");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_conflict_log"), 0);

  // Saves racing each other from one loaded form all land, each over the one before it. The phone
  // each replaces is the same user's own earlier save: no conflict, in the history or the answers.
  const std::int64_t before = revision(id);
  const json shared = form(id);
  constexpr int kSavers = 6;
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      json mine = shared;
      mine["phone"] = fmt::format("1390000000{}", i);
      auto saved = save_edits(id, shared, mine);
      if (!saved.ok || saved.value["conflictFields"] != json::array()) ++failed;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(revision(id), before + kSavers);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_conflict_log"), 0);
}

// Saves and creations do their slow part on a command worker and then wait for a writer's turn as
// entries of the writer's queue, holding neither a worker nor a thread: with both turns held, more
// of each than there are workers wait there, the process's threads stay within a handful of the
// start, a read sent after them answers meanwhile, and once the turns are free each lands once.
TEST_F(MemberUpdate, SavesAndCreationsWaitingForTheirTurnHoldNoWorkerNorThread) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"hobbies", "读书"}});
  const json loaded = form(id);
  reads_settled(id, 1);
  const std::int64_t revision_before = revision(id);
  const std::size_t each = runtime::global_pool().size() + 4;
  auto replies = std::make_shared<Replies>();
  HeldTurns turns(pool());
  const int threads_before = test::own_threads();
  for (std::size_t i = 0; i < each; ++i) {
    json edited = loaded;
    edited["hobbies"] = fmt::format("爱好{}", i);
    send(replies, "save", "update_member", {{"id", id}, {"data", edited}, {"loadedData", loaded}});
    send(replies, "create", "add_member",
         {{"data", {{"matchmakerId", owner}, {"name", fmt::format("排队客户{}", i)},
                    {"phone", fmt::format("1370000{:04}", i)}}}});
  }
  EXPECT_TRUE(test::eventually([&] { return pool()->waiting() >= 2 * each; }, std::chrono::seconds(60)))
      << pool()->waiting() << " of " << 2 * each << " waiting for their turn";
  const int threads_waiting = test::own_threads();
  EXPECT_LE(threads_waiting, threads_before + 4) << "threads grew with the waiting writes";
  EXPECT_EQ(runtime::global_pool().lent(), 0u) << "a waiting write took a thread of its own";
  send(replies, "read", "get_settings", json::object());
  EXPECT_TRUE(test::eventually([&] { return replies->size() >= 1; })) << "the read waited for a worker";
  {
    std::lock_guard lock(replies->mutex);
    ASSERT_EQ(replies->got.size(), 1u);
    EXPECT_EQ(replies->got[0].first, "read");
    EXPECT_TRUE(replies->got[0].second.ok);
  }
  turns.release();
  EXPECT_TRUE(test::eventually([&] { return replies->size() == 2 * each + 1; }, std::chrono::seconds(120)));
  std::lock_guard lock(replies->mutex);
  for (const auto& [tag, reply] : replies->got) EXPECT_TRUE(reply.ok) << tag << ": " << reply.value.dump();
  EXPECT_EQ(revision(id), revision_before + static_cast<std::int64_t>(each));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM members WHERE name LIKE '排队客户%'"), static_cast<std::int64_t>(each));
  EXPECT_EQ(integer("SELECT COUNT(DISTINCT phone_hash) FROM members WHERE name LIKE '排队客户%'"),
            static_cast<std::int64_t>(each));
}

// A record that changed between a save's plan and its write: a save naming its edits is worked out
// again on the new record within its turn, so that both saves' edits stand and each counts once; a
// save replacing the whole record is refused with CONFLICT and overwrites nothing.
TEST_F(MemberUpdate, ARecordChangedBetweenASavesPlanAndItsWriteIsNeitherLostNorDoubled) {
  login_admin();
  const auto owner = admin().matcher_db_id;
  const auto id = add(owner, {{"phone", "13812345678"}, {"hobbies", "读书"}, {"currentResidence", "杭州"}});
  const auto phone_hash_before = text("SELECT phone_hash FROM members WHERE id = ?", id);
  const json loaded = form(id);
  reads_settled(id, 1);
  const std::int64_t revision_before = revision(id);
  auto replies = std::make_shared<Replies>();
  {
    // Both saves are planned on the record as loaded before either writes.
    HeldTurns turns(pool());
    json hobbies = loaded;
    hobbies["hobbies"] = "游泳";
    send(replies, "hobbies", "update_member", {{"id", id}, {"data", hobbies}, {"loadedData", loaded}});
    json moved = loaded;
    moved["currentResidence"] = "上海";
    moved["phone"] = "13900000000";
    send(replies, "moved", "update_member", {{"id", id}, {"data", moved}, {"loadedData", loaded}});
    ASSERT_TRUE(test::eventually([&] { return pool()->waiting() >= 2; }, std::chrono::seconds(60)));
  }
  ASSERT_TRUE(test::eventually([&] { return replies->size() == 2; }, std::chrono::seconds(60)));
  {
    std::lock_guard lock(replies->mutex);
    for (const auto& [tag, reply] : replies->got) {
      ASSERT_TRUE(reply.ok) << tag << ": " << reply.value.dump();
      const json saved = reply.value["savedFields"];
      EXPECT_EQ(saved, tag == "hobbies" ? json({"hobbies"}) : json({"phone", "currentResidence"})) << tag;
    }
  }
  const json after = extra_profile(id);
  EXPECT_EQ(after["hobbies"], "游泳");
  EXPECT_EQ(decrypt_sensitive_value(after["phone"].get<std::string>(), owner).value(), "13900000000");
  EXPECT_EQ(text("SELECT current_residence FROM members WHERE id = ?", id), "上海");
  const auto phone_hash_after = text("SELECT phone_hash FROM members WHERE id = ?", id);
  EXPECT_TRUE(phone_hash_after.has_value());
  EXPECT_NE(phone_hash_after, phone_hash_before) << "the new phone's hash was lost to the older plan";
  EXPECT_EQ(revision(id), revision_before + 2);
  EXPECT_EQ(audit_count("member.update", id), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_conflict_log"), 0);

  // Two forms that replace the record, both planned on it as it was: one lands, the other is
  // refused and leaves the first one's values.
  const json whole = form(id);
  const json to_beijing = form(id, {{"currentResidence", "北京"}});
  const json to_guangzhou = form(id, {{"currentResidence", "广州"}});
  reads_settled(id, 4);
  const std::int64_t revision_whole = revision(id);
  replies = std::make_shared<Replies>();
  {
    HeldTurns turns(pool());
    send(replies, "北京", "update_member", {{"id", id}, {"data", to_beijing}});
    send(replies, "广州", "update_member", {{"id", id}, {"data", to_guangzhou}});
    ASSERT_TRUE(test::eventually([&] { return pool()->waiting() >= 2; }, std::chrono::seconds(60)));
  }
  ASSERT_TRUE(test::eventually([&] { return replies->size() == 2; }, std::chrono::seconds(60)));
  std::lock_guard lock(replies->mutex);
  // The refusal may answer before the save that landed has finished after its commit.
  const bool first_landed = replies->got[0].second.ok;
  const auto& landed = replies->got[first_landed ? 0 : 1];
  const auto& refused = replies->got[first_landed ? 1 : 0];
  ASSERT_TRUE(landed.second.ok) << landed.second.value.dump();
  EXPECT_EQ(refused.second.value.dump(), json::parse(kConflictWire).dump());
  EXPECT_EQ(text("SELECT current_residence FROM members WHERE id = ?", id), landed.first);
  EXPECT_EQ(revision(id), revision_whole + 1);
  EXPECT_EQ(extra_profile(id)["hobbies"], whole["hobbies"]);
}

TEST_F(MemberUpdate, AdministratorUpdateOfAMissingMemberFailsWithoutAudit) {
  login_admin();
  auto r = save(999, {{"matchmakerId", admin().matcher_db_id}, {"name", "x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.wire, R"({"error":"UNKNOWN_ERROR","message":"错误: 客户不存在"})");
  EXPECT_EQ(audit_count("member.update", 999), 0);
}

TEST_F(MemberUpdate, StaffCannotChangeAnotherMatchmakersClient) {
  login(staff());
  const auto me = staff().matcher_db_id;
  const auto other = staff(1).matcher_db_id;
  matchmaker_row(other, "张红娘", admin().matcher_db_id);
  const auto own = add(me, {{"name", "自己的"}});
  exec("INSERT INTO members (id, matchmaker_id, name) VALUES (50, ?, '别人的')", other);
  exec("INSERT INTO members (id, matchmaker_id, name) VALUES (51, NULL, '无主的')");

  auto foreign = save(50, {{"matchmakerId", me}, {"name", "改掉"}});
  EXPECT_EQ(foreign.wire, R"({"error":"FORBIDDEN","message":"权限拒绝: 无权修改其他红娘的客户"})");
  EXPECT_EQ(save(51, {{"matchmakerId", me}, {"name", "改掉"}}).value["message"], "错误: 客户不存在");
  EXPECT_EQ(save(52, {{"matchmakerId", me}, {"name", "改掉"}}).value["message"], "错误: 客户不存在");
  EXPECT_EQ(text("SELECT name FROM members WHERE id = 50"), "别人的");
  EXPECT_TRUE(save(own, {{"matchmakerId", me}, {"name", "改好了"}}).ok);
  EXPECT_EQ(text("SELECT name FROM members WHERE id = ?", own), "改好了");
}

TEST_F(MemberUpdate, ClientsOfDeeperSubordinatesAreSavedButNotSent) {
  login_admin();
  const auto child = staff().matcher_db_id;
  const auto grandchild = staff(1).matcher_db_id;
  matchmaker_row(child, "李红娘", admin().matcher_db_id);
  matchmaker_row(grandchild, "张红娘", child);
  const auto id = add(grandchild);
  log::Capture cap;
  ASSERT_TRUE(save(id, {{"matchmakerId", grandchild}, {"name", "改"}}).ok);
  EXPECT_TRUE(cap.contains(fmt::format("[Sync] 客户 {} 的所有者 {} 不在本设备的下级列表中，跳过下行同步", id, grandchild)));
}

TEST_F(MemberUpdate, UnreadyKeysHoldTheEventBackAndMarkTheMember) {
  login_admin();
  const auto child = staff().matcher_db_id;
  matchmaker_row(child, "李红娘", admin().matcher_db_id);
  const auto id = add(child, {{"phone", "13812345678"}});
  ASSERT_FALSE(text("SELECT sensitive_sync_pending FROM members WHERE id = ?", id).has_value());

  sensitive_v2_sender_gate().store(true);
  drop_salt();
  log::Capture cap;
  ASSERT_TRUE(save(id, {{"matchmakerId", child}, {"name", "改"}}).ok);
  EXPECT_EQ(text("SELECT sensitive_sync_pending FROM members WHERE id = ?", id), "key_unavailable");
  EXPECT_TRUE(cap.contains(fmt::format("[Sync] 客户 {} 的敏感字段密钥未就绪，本次不投递", id)));
}

class LabelRepair : public test::Agency {};

TEST_F(LabelRepair, ValuesSealedUnderTheEnteringAccountMoveToTheOwnersLabel) {
  login_admin();
  const auto owner = staff().matcher_db_id;
  matchmaker_row(owner, "李红娘", admin().matcher_db_id);
  const auto id = add(owner, {{"qq", ""}});
  json profile = extra_profile(id);
  profile["phone"] = encrypt_sensitive_value("13812345678", admin().matcher_db_id).value();
  profile["wechat"] = encrypt_sensitive_value("wx_owner", owner).value();
  exec("UPDATE members SET extra_profile = ? WHERE id = ?", profile.dump(), id);

  auto before = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
  EXPECT_EQ(before.value["phone"], "«unreadable»");

  auto r = call("repair_member_sensitive_labels", {{"memberId", id}});
  ASSERT_TRUE(r.ok) << r.wire;
  EXPECT_EQ(r.value["repaired"], 1);
  ASSERT_EQ(r.value["skipped"].size(), 1u) << r.wire;
  EXPECT_EQ(r.value["skipped"][0]["field"], "wechat");
  EXPECT_EQ(r.value["skipped"][0]["retryable"], false);
  EXPECT_EQ(r.value["readable"], json::array({"phone", "wechat"}));
  EXPECT_EQ(r.value["stillUnreadable"], json::array());
  EXPECT_EQ(r.wire.find("{\"repaired\":1,\"skipped\":"), 0u) << r.wire;
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", id), 2);
  EXPECT_EQ(extra_profile(id)["wechat"], profile["wechat"]);

  auto after = call("get_member_by_id", {{"id", id}, {"matchmakerId", admin().matcher_db_id}});
  EXPECT_EQ(after.value["phone"], "13812345678");

  // A second run finds nothing to move and writes nothing.
  auto again = call("repair_member_sensitive_labels", {{"memberId", id}});
  EXPECT_EQ(again.value["repaired"], 0);
  EXPECT_EQ(integer("SELECT sensitive_revision FROM members WHERE id = ?", id), 2);
}

TEST_F(LabelRepair, MissingMembersAndOwnersAreRefused) {
  login_admin();
  EXPECT_EQ(call("repair_member_sensitive_labels", {{"memberId", 77}}).value["message"], "错误: 客户不存在");
  exec("INSERT INTO members (id, matchmaker_id, name) VALUES (78, NULL, 'x')");
  EXPECT_EQ(call("repair_member_sensitive_labels", {{"memberId", 78}}).value["message"],
            "错误: 客户没有归属红娘，无法确定密钥标签");
  exec("INSERT INTO members (id, matchmaker_id, name, extra_profile) VALUES (79, ?, 'x', '[1]')",
       admin().matcher_db_id);
  auto r = call("repair_member_sensitive_labels", {{"memberId", 79}});
  EXPECT_EQ(r.wire, R"({"repaired":0,"skipped":[],"stillUnreadable":[],"readable":[]})");
}

}  // namespace
}  // namespace corvalen
