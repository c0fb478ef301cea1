// A busy agency moving clients between its matchmakers, on three `corvalen --serve` devices
// against one stand-in (see ServedTeam): the administrator hands a batch of the first
// matchmaker's clients to the second, who edits some and opens work orders on them, takes the
// batch back to the first and hands it to the second again, while everyone keeps editing their
// own clients and polling. Once the devices are quiet, every device lists each client it holds
// once and under its holder, the former holders list none of them, the administrator's list
// holds every client of her team once under its current holder, the last edits and the work
// orders with their progress records are on every device that holds a client of them, and the
// counts of her team page and of each matchmaker's performance page are what the matchmaker's
// own device counts. Variants: the receiver's device switched off during the transfer, an edit
// of the old holder still on its way when the transfer is made (and when the batch comes straight
// back to her), a work order opened on a client
// just before it is moved, a batch of 200, a deep analysis whose answer is still on its way when
// its client moves (asked by the old holder or by the administrator), the administrator's device
// cut off from the cloud while she moves a batch (once, or there and back before anything of the
// first move left), a batch moved back to a receiver who keeps an old copy of it while its
// holder went on working on it, a follow-up and a status change (or the colleague's follow-up)
// made on a work order whose clients were moved before its author's device learned of it, and an
// analysis answered after both its clients left the matchmaker who asked (she may not open a work
// order on it).
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/client_form.hpp"
#include "support/eventually.hpp"
#include "support/served_team.hpp"
#include "support/team_checks.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using enum ServedTeam::Who;

// What the agency holds, as the test knows it: each client's holder and the edits it must show,
// and the work orders by the names of their clients with their number of progress records.
struct Ledger {
  std::map<std::string, Who> holder;                // client uid -> holder
  std::map<std::string, std::string> name;          // client uid -> name
  std::map<std::string, json> fields;               // client uid -> fields its holder must read
  std::map<std::string, std::pair<std::string, std::string>> orders;  // key -> client uids
  std::map<std::string, std::size_t> records;       // key -> progress records
};

std::string add(ServedTeam& team, Ledger& ledger, Who owner, const std::string& name, int n) {
  const std::string uid = team.add_client(owner, owner, client_form(name, n));
  EXPECT_FALSE(uid.empty()) << name;
  ledger.holder[uid] = owner;
  ledger.name[uid] = name;
  return uid;
}

// The administrator hands `uids` to `to`, as the client hall does; every client is reported
// delivered or pending, none failed or unknown.
void transfer(ServedTeam& team, Ledger& ledger, const std::vector<std::string>& uids, Who to) {
  json ids = json::array();
  for (const auto& uid : uids) ids.push_back(team.member_id(kAdmin, uid));
  auto moved = team.device(kAdmin).ipc("batch_transfer_clients",
                                       {{"clientIds", ids}, {"targetMatchmakerId", team.id(to)}, {"operatorName", "王主管"}});
  ASSERT_TRUE(moved.is_array()) << moved.dump();
  ASSERT_EQ(moved.size(), uids.size()) << moved.dump();
  for (const auto& outcome : moved) {
    const std::string state = outcome.value("state", "");
    EXPECT_TRUE(state == "delivered" || state == "pending") << outcome.dump();
  }
  for (const auto& uid : uids) ledger.holder[uid] = to;
}

void edit(ServedTeam& team, Ledger& ledger, Who on, const std::string& uid, const json& changes) {
  edit_client(team, on, uid, changes);
  ledger.fields[uid].update(changes);
}

// `on` opens a work order between two clients she holds, with one follow-up.
void open_order(ServedTeam& team, Ledger& ledger, Who on, const std::string& a, const std::string& b) {
  auto created = team.device(on).ipc("create_work_order",
                                     {{"initiatorId", team.member_id(on, a)}, {"targetId", team.member_id(on, b)}, {"score", 70}});
  ASSERT_TRUE(created.is_number_integer()) << ServedTeam::label(on) << ": " << created.dump();
  const std::string key = ledger.name[a] + "|" + ledger.name[b];
  auto followed = team.device(on).ipc("add_work_order_followup",
                                      {{"orderId", created}, {"content", "双方同意见面"}, {"imagePaths", json::array()}});
  EXPECT_TRUE(followed.is_object()) << followed.dump();
  ledger.orders[key] = {a, b};
  ledger.records[key] = 1;
}

// The client list of the device as the client hall loads it: each client uid with the owner of
// every row that names it (more than one when the device lists a client twice).
std::map<std::string, std::vector<std::int64_t>> listing(ServedTeam& team, Who on) {
  std::map<std::string, std::vector<std::int64_t>> out;
  auto page = team.device(on).ipc("get_members", {{"filter", json::object()}, {"page", 1}, {"pageSize", 500},
                                                  {"matchmakerId", team.id(on)}});
  if (!page.is_object() || !page["data"].is_array()) {
    ADD_FAILURE() << ServedTeam::label(on) << " lists no clients: " << page.dump();
    return out;
  }
  EXPECT_EQ(page.value("total", std::int64_t{-1}), static_cast<std::int64_t>(page["data"].size()))
      << ServedTeam::label(on) << ": the list's total";
  for (const auto& m : page["data"]) out[m.value("clientUid", "")].push_back(m.value("matchmakerId", std::int64_t{0}));
  return out;
}

// The counts a matchmaker's performance page shows.
json performance(ServedTeam& team, Who on, Who of) {
  auto stats = team.device(on).ipc("get_single_matchmaker_dashboard_stats", {{"staffId", team.id(of)}});
  return {{"memberCount", stats["memberCount"]},
          {"activeOrderCount", stats["activeOrderCount"]},
          {"monthlyEnergyUsed", stats["monthlyEnergyUsed"]}};
}

// Quiet, but for the deliveries the administrator's drain voided because their client was moved on
// before they left: their receipts stay failed as "custody_stale", which asks nothing of anyone.
bool quiet_but_voided(const json& status) {
  json rest = status;
  std::int64_t voided = 0;
  for (const auto& receipt : status.value("deliveryReceipts", json::array()))
    if (receipt.value("state", "") == "failed" && receipt.value("reason", json()) == "custody_stale") ++voided;
  rest["deliveryPendingTotal"] = status.value("deliveryPendingTotal", std::int64_t{0}) - voided;
  return ServedTeam::quiet(rest);
}

// After quiet: everything the header promises, for the ledger as it stands.
void expect_team_view(ServedTeam& team, const Ledger& ledger, const std::string& step,
                      std::chrono::milliseconds limit = kTeamCeiling,
                      bool (*quiet)(const json&) = &ServedTeam::quiet) {
  ASSERT_TRUE(team.settle(limit, quiet)) << step << ": the devices did not become quiet:\n  administrator "
                                  << team.status(kAdmin).dump() << "\n  matchmaker 1 " << team.status(kFirst).dump()
                                  << "\n  matchmaker 2 " << team.status(kSecond).dump();
  for (Who who : ServedTeam::kEveryone) {
    SCOPED_TRACE(step + ", " + ServedTeam::label(who));
    const auto listed = listing(team, who);
    std::size_t expected = 0;
    std::vector<std::string> missing, stale, misplaced;
    for (const auto& [uid, holder] : ledger.holder) {
      const auto row = listed.find(uid);
      if (who != kAdmin && holder != who) {
        if (row != listed.end()) stale.push_back(ledger.name.at(uid));
        continue;
      }
      ++expected;
      if (row == listed.end()) {
        missing.push_back(ledger.name.at(uid));
      } else if (row->second != std::vector<std::int64_t>{team.id(holder)}) {
        misplaced.push_back(fmt::format("{} under {}", ledger.name.at(uid), fmt::join(row->second, ", ")));
      }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " clients not listed: " << fmt::format("{}", fmt::join(missing, " "));
    EXPECT_TRUE(stale.empty()) << stale.size() << " clients still listed on a former holder: "
                               << fmt::format("{}", fmt::join(stale, " "));
    EXPECT_TRUE(misplaced.empty()) << "clients not listed once under their holder: "
                                   << fmt::format("{}", fmt::join(misplaced, "; "));
    EXPECT_EQ(listed.size() - (expected - missing.size()) - stale.size(), 0u) << "clients listed that the agency does not hold";
    for (const auto& [uid, fields] : ledger.fields) {
      if (who != kAdmin && ledger.holder.at(uid) != who) continue;
      for (const auto& [field, value] : fields.items())
        EXPECT_EQ(field_on(team, who, uid, field.c_str()), value) << ledger.name.at(uid) << " " << field;
    }
    const auto orders = team.work_orders(who);
    std::set<std::string> shown;
    for (const auto& [key, order] : orders) shown.insert(key);
    std::set<std::string> held;
    for (const auto& [key, sides] : ledger.orders) {
      if (who == kAdmin || ledger.holder.at(sides.first) == who || ledger.holder.at(sides.second) == who) held.insert(key);
    }
    EXPECT_EQ(shown, held) << "the work orders listed";
    for (const auto& key : held) {
      if (orders.contains(key)) {
        EXPECT_EQ(orders.at(key)["progressRecords"].size(), ledger.records.at(key)) << key;
      }
    }
    const json status = team.status(who);
    if (status.value("refusedEventsCount", -1) != 0) {
      std::string lines;
      std::istringstream log(team.device(who).process().stdout_text() + team.device(who).process().stderr_text());
      for (std::string line; std::getline(log, line);)
        if (line.find("Security") != std::string::npos || line.find("拒绝") != std::string::npos ||
            line.find("ejected") != std::string::npos)
          lines += "\n    " + line.substr(0, 600);
      ADD_FAILURE() << "refused events: " << status.dump() << lines;
    }
  }
  EXPECT_TRUE(devices_agree(team, quiet)) << step;
  const auto differ = ServedTeam::differences(team.read_work_orders());
  EXPECT_TRUE(differ.empty()) << step << ": the work orders differ:\n  " << fmt::format("{}", fmt::join(differ, "\n  "));
  // The administrator's team page and each matchmaker's performance page, against her own device.
  auto stats = team.device(kAdmin).ipc("get_dashboard_stats");
  EXPECT_EQ(stats.value("totalMembers", std::int64_t{-1}), static_cast<std::int64_t>(ledger.holder.size())) << step;
  for (Who who : {kFirst, kSecond}) {
    std::int64_t on_team_page = -1;
    for (const auto& row : stats.value("matchmakerStats", json::array()))
      if (row.value("id", std::int64_t{0}) == team.id(who)) on_team_page = row.value("memberCount", std::int64_t{-1});
    const json own = performance(team, who, who);
    EXPECT_EQ(on_team_page, own["memberCount"]) << step << ": the team page's count of " << ServedTeam::label(who);
    EXPECT_EQ(performance(team, kAdmin, who), own) << step << ": " << ServedTeam::label(who) << "'s performance page";
  }
}

std::vector<std::string> first_n(const std::vector<std::string>& uids, std::size_t n) {
  return {uids.begin(), uids.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(AgencyTransfers, ABatchMovedToAColleagueBackAndAgainEndsOnceUnderItsHolderOnEveryDevice) {
  ServedTeam team;
  Ledger ledger;
  std::vector<std::string> firsts;
  for (const char* name : {"林晓雨", "林若兰", "林静怡", "林诗涵", "林梦洁"})
    firsts.push_back(add(team, ledger, kFirst, name, 10 + static_cast<int>(firsts.size())));
  const std::string b0 = add(team, ledger, kSecond, "赵一帆", 20);
  const std::string b1 = add(team, ledger, kSecond, "赵二帆", 21);
  const std::string own = add(team, ledger, kAdmin, "王自留", 22);
  expect_team_view(team, ledger, "the clients added");
  const auto batch = first_n(firsts, 4);

  // A→B; the second matchmaker works on what she received while the others edit their own.
  transfer(team, ledger, batch, kSecond);
  for (const auto& uid : batch) ASSERT_TRUE(comes_to_read(team, kSecond, uid, "matchmakerId", team.id(kSecond)));
  edit(team, ledger, kSecond, batch[0], {{"occupation", "律师"}});
  edit(team, ledger, kFirst, firsts[4], {{"occupation", "医生"}});
  edit(team, ledger, kSecond, batch[1], {{"hobbies", "登山"}});
  edit(team, ledger, kAdmin, own, {{"occupation", "主管"}});
  open_order(team, ledger, kSecond, batch[0], b0);
  open_order(team, ledger, kSecond, batch[2], batch[3]);
  expect_team_view(team, ledger, "A→B");

  // B→A, with edits on both sides of the move.
  edit(team, ledger, kSecond, b1, {{"occupation", "教师"}});
  transfer(team, ledger, batch, kFirst);
  edit(team, ledger, kAdmin, own, {{"hobbies", "读书"}});
  expect_team_view(team, ledger, "A→B→A");
  edit(team, ledger, kFirst, batch[1], {{"occupation", "工程师"}});
  // Her edit has reached the administrator before the next move. (An edit still on its way when
  // the move is made is a variant below; whether it is taken then depends on how the two are
  // ordered, not on which was made first.)
  ASSERT_TRUE(comes_to_read(team, kAdmin, batch[1], "occupation", "工程师"));

  // A→B again: the second matchmaker gets back what she edited, with the first one's edit.
  transfer(team, ledger, batch, kSecond);
  edit(team, ledger, kFirst, firsts[4], {{"hobbies", "游泳"}});
  expect_team_view(team, ledger, "A→B→A→B");
}

// The first matchmaker's clients on her device, settled on the administrator's.
std::vector<std::string> her_clients(ServedTeam& team, Ledger& ledger, int count, int first_n) {
  std::vector<std::string> uids;
  for (int i = 0; i < count; ++i) uids.push_back(add(team, ledger, kFirst, fmt::format("客户{}", first_n + i), first_n + i));
  return uids;
}

// The receiver's device is off while the batch is handed to her (the relay keeps what is sent to
// her): the administrator's list shows the clients under her at once, and every device ends right
// once hers is on again.
void receiver_switched_off(ServedTeam& team, Ledger& ledger) {
  const auto batch = her_clients(team, ledger, 3, 40);
  const std::string stays = add(team, ledger, kFirst, "留下", 43);
  expect_team_view(team, ledger, "before");
  team.switch_off(kSecond);
  transfer(team, ledger, batch, kSecond);
  edit(team, ledger, kFirst, stays, {{"occupation", "护士"}});
  edit(team, ledger, kAdmin, batch[0], {{"hobbies", "插花"}});
  // Meanwhile the administrator's list holds each of them once, under the receiver.
  const auto listed = listing(team, kAdmin);
  for (const auto& uid : batch) {
    ASSERT_TRUE(listed.contains(uid));
    EXPECT_EQ(listed.at(uid), std::vector<std::int64_t>{team.id(kSecond)});
  }
  team.switch_on(kSecond);
  expect_team_view(team, ledger, "the receiver back");
  transfer(team, ledger, batch, kFirst);
  expect_team_view(team, ledger, "and back");
}

// The old holder's save is still on its way to the relay when the administrator moves the batch
// (her polling stopped, the upload held by the proxy): the edit is taken everywhere, as made
// before the move, and its author is not told otherwise. With `and_back` the batch comes straight
// back to her before the save reaches the administrator, so the record that brings it back lacks
// the save: her device keeps it too.
void old_holders_edit_on_its_way(ServedTeam& team, Ledger& ledger, bool and_back) {
  const auto batch = her_clients(team, ledger, 3, and_back ? 120 : 50);
  expect_team_view(team, ledger, "before");
  team.stop_polling(kFirst);
  team.proxy().hold("POST", "/api/sync/events");
  const std::size_t uploads = team.proxy().forwarded("POST", "/api/sync/events");
  edit(team, ledger, kFirst, batch[1], {{"occupation", "会计师"}});
  ASSERT_TRUE(eventually([&] { return team.proxy().held() == 1; }, kTeamCeiling)) << "the save was never sent";
  transfer(team, ledger, batch, kSecond);
  if (and_back) transfer(team, ledger, batch, kFirst);
  team.proxy().release_held();
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") > uploads; }, kTeamCeiling));
  team.start_polling(kFirst);
  expect_team_view(team, ledger, and_back ? "after the move there and back" : "after the move");
  for (const auto& n : team.notifications(kFirst))
    EXPECT_EQ(n.value("content", "").find("【修改未生效】"), std::string::npos) << n.dump();
}

// A work order the first matchmaker opens on two of her clients is still on its way (its uploads
// held by the proxy) when one of them is moved to her colleague: the work order ends on every device, with
// its follow-up, the colleague's included.
void work_order_on_its_way(ServedTeam& team, Ledger& ledger) {
  const auto clients = her_clients(team, ledger, 3, 60);
  expect_team_view(team, ledger, "before");
  team.proxy().hold("POST", "/api/sync/events", 1000);
  open_order(team, ledger, kFirst, clients[0], clients[1]);
  ASSERT_TRUE(eventually([&] { return team.proxy().held() >= 1; }, kTeamCeiling)) << "the work order was never sent";
  transfer(team, ledger, {clients[0], clients[2]}, kSecond);
  team.proxy().clear_rules();
  team.proxy().release_held();
  expect_team_view(team, ledger, "after the move");
}

// Two hundred clients of the first matchmaker, imported on the administrator's device and pushed
// to her, moved to her colleague and back.
void a_batch_of_200(ServedTeam& team, Ledger& ledger) {
  json rows = json::array();
  for (int i = 0; i < 200; ++i) rows.push_back(client_form(fmt::format("导入{}", i), 100 + i));
  auto added = team.device(kAdmin).ipc("bulk_add_members", {{"members", rows}, {"matchmakerId", team.id(kFirst)}});
  ASSERT_EQ(added, 200) << added.dump();
  std::vector<std::string> batch;
  for (const auto& [uid, row] : listing(team, kAdmin)) {
    batch.push_back(uid);
    ledger.holder[uid] = kFirst;
    ledger.name[uid] = field_on(team, kAdmin, uid, "name").get<std::string>();
  }
  ASSERT_EQ(batch.size(), 200u);
  // An import announces nothing; 重新推送历史客户 sends them to their matchmaker.
  auto pushed = team.device(kAdmin).ipc("backfill_client_downsync", {{"force", true}});
  EXPECT_EQ(pushed.value("published", -1), 200) << pushed.dump();
  constexpr std::chrono::minutes kLong{3};
  expect_team_view(team, ledger, "imported", kLong);
  transfer(team, ledger, batch, kSecond);
  expect_team_view(team, ledger, "to the colleague", kLong);
  transfer(team, ledger, batch, kFirst);
  expect_team_view(team, ledger, "and back", kLong);
}

constexpr const char* kChatPath = "/api/ai/chat/completions";

// The model's answers the stand-in gave, by the account that asked.
std::map<std::int64_t, int> answered_ai_calls(ServedTeam& team) {
  std::map<std::int64_t, int> calls;
  for (const auto& entry : team.cloud().ai_log())
    if (entry["account"].is_number_integer() && entry.value("status", 0) == 200) ++calls[entry["account"].get<std::int64_t>()];
  return calls;
}

// `who` starts the background deep analysis of the pair (her local ids), as the match page does;
// the request waits at `proxy` until the caller lets it go.
void start_held_analysis(ServedTeam& team, FaultProxy& proxy, Who who, std::int64_t initiator, std::int64_t target) {
  proxy.hold("POST", kChatPath);
  auto task = team.device(who).ipc("spawn_background_deep_analysis", {{"jwtToken", team.account(who).token},
                                                                     {"initiatorId", initiator}, {"targetId", target}});
  ASSERT_TRUE(task.is_string()) << task.dump();
  ASSERT_TRUE(eventually([&] { return proxy.held() == 1; }, kTeamCeiling)) << "the analysis was never asked for";
}

// The analysis comes back to `who`'s device, stored for the pair; `who` then opens the work order
// from it, as the result dialog's 生成工单 does, and the ledger gets it with its first record.
void analysis_becomes_work_order(ServedTeam& team, Ledger& ledger, FaultProxy& proxy, Who who, std::int64_t initiator,
                                 std::int64_t target, const std::string& a, const std::string& b) {
  proxy.release_held();
  json stored;
  ASSERT_TRUE(eventually([&] {
    stored = team.device(who).ipc("get_deep_analysis_for_pair", {{"initiatorId", initiator}, {"targetId", target}});
    return stored.is_object();
  }, kTeamCeiling)) << ServedTeam::label(who) << " never stored the analysis";
  auto created = team.device(who).ipc("create_work_order_from_analysis",
                                      {{"initiatorId", initiator}, {"targetId", target}, {"score", stored["score"]},
                                       {"analysis", stored["analysis"]}, {"pitchScript", stored["pitchScript"]}});
  ASSERT_TRUE(created.is_number_integer()) << created.dump();
  const std::string key = ledger.name[a] + "|" + ledger.name[b];
  ledger.orders[key] = {a, b};
  ledger.records[key] = 1;
}

// Pulls on `on` until its hall no longer lists the client (the custody notice applied).
void comes_to_give_up(ServedTeam& team, Who on, const std::string& uid) {
  ASSERT_TRUE(eventually([&] {
    team.sync_now(on);
    return team.member_id(on, uid) == 0;
  }, kTeamCeiling)) << ServedTeam::label(on) << " still lists the client it gave up";
}

// `asker` (the first matchmaker or the administrator) asks for the deep analysis of two of the
// first matchmaker's clients; while the model's answer is on its way the initiator is moved to the
// colleague (and, `and_back`, back again). The answer lands on the device that asked, charged to
// the asker once, and the work order she opens from it reaches every holder of its clients with
// its first record, counted for the same matchmakers everywhere.
void analysis_across_a_move(ServedTeam& team, Ledger& ledger, Who asker, bool and_back) {
  const auto clients = her_clients(team, ledger, 2, and_back ? 75 : 70 + asker);
  expect_team_view(team, ledger, "before");
  FaultProxy& proxy = asker == kAdmin ? team.administrator_proxy() : team.proxy();
  const std::int64_t x = team.member_id(asker, clients[0]);
  const std::int64_t y = team.member_id(asker, clients[1]);
  start_held_analysis(team, proxy, asker, x, y);
  transfer(team, ledger, {clients[0]}, kSecond);
  if (asker == kFirst) comes_to_give_up(team, kFirst, clients[0]);
  if (and_back) {
    ASSERT_TRUE(comes_to_read(team, kSecond, clients[0], "matchmakerId", team.id(kSecond)));
    transfer(team, ledger, {clients[0]}, kFirst);
    ASSERT_TRUE(comes_to_read(team, kFirst, clients[0], "matchmakerId", team.id(kFirst)));
  }
  analysis_becomes_work_order(team, ledger, proxy, asker, x, y, clients[0], clients[1]);
  expect_team_view(team, ledger, "the analysis in");
  EXPECT_EQ(answered_ai_calls(team), (std::map<std::int64_t, int>{{team.id(asker), 1}}));
}

// The administrator's device reaches the cloud no more, until her proxy's rules are cleared.
void cut_off_administrator(ServedTeam& team) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) team.administrator_proxy().cut(method, "/", 1 << 20);
}

// The administrator's device cannot reach the cloud while she moves a batch to the colleague, and
// everyone goes on working meanwhile; once it reaches the cloud again every device ends right, and
// the batch goes back. The queue's back-off after the failed uploads makes this the slowest variant.
void administrator_offline(ServedTeam& team, Ledger& ledger) {
  const auto batch = her_clients(team, ledger, 3, 80);
  const std::string theirs = add(team, ledger, kSecond, "赵离线", 83);
  open_order(team, ledger, kFirst, batch[0], batch[1]);
  expect_team_view(team, ledger, "before");
  cut_off_administrator(team);
  transfer(team, ledger, batch, kSecond);
  edit(team, ledger, kSecond, theirs, {{"occupation", "设计师"}});
  edit(team, ledger, kAdmin, batch[1], {{"hobbies", "茶艺"}});
  team.administrator_proxy().clear_rules();
  expect_team_view(team, ledger, "back online", std::chrono::minutes(3));
  // Her edit reaches the administrator before the move back (one still on its way is ordered
  // against the move by its clock, as in the main scenario).
  edit(team, ledger, kSecond, batch[2], {{"occupation", "药剂师"}});
  ASSERT_TRUE(comes_to_read(team, kAdmin, batch[2], "occupation", "药剂师"));
  transfer(team, ledger, batch, kFirst);
  expect_team_view(team, ledger, "and back");
}

// The "moved away" notifications `on` shows.
std::size_t moved_away_notices(ServedTeam& team, Who on) {
  std::size_t count = 0;
  for (const auto& n : team.notifications(on))
    if (n.value("content", "").starts_with("【客户转出】")) ++count;
  return count;
}

// The administrator's device cannot reach the cloud while she moves a batch with a work order to
// the colleague and straight back: nothing of the first move ever left her device. Once it reaches
// the cloud again the first matchmaker keeps her clients and their work order with its follow-up,
// the colleague is told of nothing she never had, and no device keeps anything waiting for good.
// The batch then goes to the colleague for real and, with her device off, back again.
void there_and_back_while_the_administrator_is_offline(ServedTeam& team, Ledger& ledger) {
  const auto batch = her_clients(team, ledger, 3, 86);
  open_order(team, ledger, kFirst, batch[0], batch[1]);
  expect_team_view(team, ledger, "before");
  cut_off_administrator(team);
  transfer(team, ledger, batch, kSecond);
  transfer(team, ledger, batch, kFirst);
  edit(team, ledger, kFirst, batch[2], {{"occupation", "园艺师"}});
  team.administrator_proxy().clear_rules();
  expect_team_view(team, ledger, "there and back offline", std::chrono::minutes(3), quiet_but_voided);
  for (Who who : {kFirst, kSecond}) EXPECT_EQ(moved_away_notices(team, who), 0u) << ServedTeam::label(who);
  transfer(team, ledger, batch, kSecond);
  expect_team_view(team, ledger, "to the colleague");
  team.switch_off(kSecond);
  transfer(team, ledger, batch, kFirst);
  team.switch_on(kSecond);
  expect_team_view(team, ledger, "back with the colleague off");
}

// The colleague gets a batch, opens a work order on it and gives it back: her device keeps the
// clients' rows under the first matchmaker and the work order as a tombstone. The first matchmaker
// edits, follows up and moves the work order on; the batch then goes to the colleague again, who
// must read the first matchmaker's work, not her old copy.
void receiver_keeps_an_old_copy(ServedTeam& team, Ledger& ledger) {
  const auto batch = her_clients(team, ledger, 3, 90);
  expect_team_view(team, ledger, "before");
  transfer(team, ledger, batch, kSecond);
  for (const auto& uid : batch) ASSERT_TRUE(comes_to_read(team, kSecond, uid, "matchmakerId", team.id(kSecond)));
  edit(team, ledger, kSecond, batch[0], {{"occupation", "律师"}});
  open_order(team, ledger, kSecond, batch[0], batch[1]);
  expect_team_view(team, ledger, "to the colleague");
  transfer(team, ledger, batch, kFirst);
  expect_team_view(team, ledger, "back");
  const std::string key = ledger.name[batch[0]] + "|" + ledger.name[batch[1]];
  edit(team, ledger, kFirst, batch[0], {{"occupation", "法官"}});
  edit(team, ledger, kFirst, batch[2], {{"hobbies", "骑行"}});
  auto followed = team.device(kFirst).ipc("add_work_order_followup", {{"orderId", team.work_order_id(kFirst, key)},
                                                                      {"content", "第二次约见"},
                                                                      {"imagePaths", json::array()}});
  EXPECT_TRUE(followed.is_object()) << followed.dump();
  ++ledger.records[key];
  auto moved = team.device(kFirst).ipc("update_work_order_status",
                                       {{"orderId", team.work_order_id(kFirst, key)}, {"newStatus", "约见排期中"}});
  EXPECT_TRUE(moved.is_null()) << moved.dump();
  // Her work reaches the administrator before the move (a follow-up still on its way is ordered
  // against the move by its clock, as an edit is).
  ASSERT_TRUE(comes_to_read(team, kAdmin, batch[0], "occupation", "法官"));
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    const auto orders = team.work_orders(kAdmin);
    return orders.contains(key) && orders.at(key)["status"] == "约见排期中" && orders.at(key)["progressRecords"].size() == 2;
  }, kTeamCeiling)) << "her follow-up and move of the work order never reached the administrator";
  transfer(team, ledger, batch, kSecond);
  expect_team_view(team, ledger, "to the colleague again");
  const auto orders = team.work_orders(kSecond);
  ASSERT_TRUE(orders.contains(key));
  EXPECT_EQ(orders.at(key)["status"], "约见排期中");
}

// The first matchmaker follows up a work order of two of her clients and moves it on while, on her
// device, she still holds them: the administrator, who had not seen her latest edits (her clock is
// ahead of the administrator's), has moved both to the colleague meanwhile. What she did was done
// while she held them: the colleague and the administrator get the follow-up and the new status,
// and no device refuses it.
void work_on_an_order_whose_clients_moved_unknown_to_her(ServedTeam& team, Ledger& ledger) {
  const auto clients = her_clients(team, ledger, 3, 150);
  open_order(team, ledger, kFirst, clients[0], clients[1]);
  expect_team_view(team, ledger, "before");
  const std::string key = ledger.name[clients[0]] + "|" + ledger.name[clients[1]];
  team.stop_polling(kAdmin);
  team.stop_polling(kFirst);
  const std::size_t uploads = team.proxy().forwarded("POST", "/api/sync/events");
  for (int i = 0; i < 4; ++i) edit(team, ledger, kFirst, clients[2], {{"hobbies", fmt::format("爱好{}", i)}});
  ASSERT_TRUE(eventually([&] { return team.proxy().forwarded("POST", "/api/sync/events") >= uploads + 4; }, kTeamCeiling))
      << "her edits did not reach the relay";
  const std::size_t sent_edits = team.proxy().forwarded("POST", "/api/sync/events");
  transfer(team, ledger, {clients[0], clients[1]}, kSecond);
  const std::int64_t order = team.work_order_id(kFirst, key);
  ASSERT_NE(order, 0);
  auto followed = team.device(kFirst).ipc("add_work_order_followup",
                                          {{"orderId", order}, {"content", "约了周六见面"}, {"imagePaths", json::array()}});
  EXPECT_TRUE(followed.is_object()) << followed.dump();
  ++ledger.records[key];
  auto moved = team.device(kFirst).ipc("update_work_order_status", {{"orderId", order}, {"newStatus", "约见排期中"}});
  EXPECT_TRUE(moved.is_null()) << moved.dump();
  // Her work-order changes leave with her polling; the notice of the move waits on the
  // administrator's device until she pulls again.
  team.start_polling(kFirst);
  ASSERT_TRUE(eventually([&] {
    return team.proxy().forwarded("POST", "/api/sync/events") > sent_edits &&
           team.status(kFirst).value("deferredEventsCount", -1) == 0;
  }, kTeamCeiling)) << "her follow-up and status change did not reach the relay: " << team.status(kFirst).dump();
  team.start_polling(kAdmin);
  expect_team_view(team, ledger, "after the move");
  for (Who who : {kAdmin, kSecond}) {
    const auto orders = team.work_orders(who);
    ASSERT_TRUE(orders.contains(key)) << ServedTeam::label(who);
    EXPECT_EQ(orders.at(key)["status"], "约见排期中") << ServedTeam::label(who);
  }
}

// The colleague, who was given one client of a work order of the first matchmaker's, follows it up
// while, on her device, she still holds it, after the administrator gave the client back to the
// first matchmaker (her clock ahead of the administrator's): the follow-up, made in the custody
// the transfer had given her, reaches the first matchmaker.
void a_follow_up_from_the_colleague_before_she_learned_it_went_back(ServedTeam& team, Ledger& ledger) {
  const auto clients = her_clients(team, ledger, 2, 155);
  const std::string theirs = add(team, ledger, kSecond, "赵先行", 157);
  open_order(team, ledger, kFirst, clients[0], clients[1]);
  expect_team_view(team, ledger, "before");
  const std::string key = ledger.name[clients[0]] + "|" + ledger.name[clients[1]];
  transfer(team, ledger, {clients[0]}, kSecond);
  expect_team_view(team, ledger, "to the colleague");
  team.stop_polling(kAdmin);
  team.stop_polling(kSecond);
  for (int i = 0; i < 4; ++i) edit(team, ledger, kSecond, theirs, {{"hobbies", fmt::format("爱好{}", i)}});
  ASSERT_TRUE(eventually([&] { return team.status(kSecond).value("deferredEventsCount", -1) == 0; }, kTeamCeiling))
      << "her edits did not leave: " << team.status(kSecond).dump();
  transfer(team, ledger, {clients[0]}, kFirst);
  auto followed = team.device(kSecond).ipc("add_work_order_followup", {{"orderId", team.work_order_id(kSecond, key)},
                                                                       {"content", "男方想改到周日"},
                                                                       {"imagePaths", json::array()}});
  EXPECT_TRUE(followed.is_object()) << followed.dump();
  ++ledger.records[key];
  team.start_polling(kSecond);
  ASSERT_TRUE(eventually([&] { return team.status(kSecond).value("deferredEventsCount", -1) == 0; }, kTeamCeiling))
      << "her follow-up did not leave: " << team.status(kSecond).dump();
  team.start_polling(kAdmin);
  expect_team_view(team, ledger, "back to the first matchmaker");
}

// The first matchmaker asks for the deep analysis of two of her clients; while the answer is on its
// way both are moved to her colleague, and her device gives them up. The answer still lands on her
// device, charged to her once, but she cannot open a work order on it: neither client is hers, and
// no other device would take it. She is told so, and no device lists a work order of the pair.
void an_analysis_of_two_clients_that_both_left_her(ServedTeam& team, Ledger& ledger) {
  const auto clients = her_clients(team, ledger, 2, 160);
  expect_team_view(team, ledger, "before");
  FaultProxy& proxy = team.proxy();
  const std::int64_t x = team.member_id(kFirst, clients[0]);
  const std::int64_t y = team.member_id(kFirst, clients[1]);
  start_held_analysis(team, proxy, kFirst, x, y);
  transfer(team, ledger, clients, kSecond);
  for (const auto& uid : clients) comes_to_give_up(team, kFirst, uid);
  proxy.release_held();
  json stored;
  ASSERT_TRUE(eventually([&] {
    stored = team.device(kFirst).ipc("get_deep_analysis_for_pair", {{"initiatorId", x}, {"targetId", y}});
    return stored.is_object();
  }, kTeamCeiling)) << "her device never stored the analysis";
  const json args = {{"initiatorId", x}, {"targetId", y}, {"score", stored["score"]},
                     {"analysis", stored["analysis"]}, {"pitchScript", stored["pitchScript"]}};
  const auto refused = team.device(kFirst).post("create_work_order_from_analysis", args.dump());
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("不在您名下"), std::string::npos) << refused.body;
  expect_team_view(team, ledger, "the analysis in");
  EXPECT_EQ(answered_ai_calls(team), (std::map<std::int64_t, int>{{team.id(kFirst), 1}}));
}

struct Variant {
  const char* name;
  void (*run)(ServedTeam&, Ledger&);
  bool administrator_behind_proxy = false;
};

class AgencyTransferVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(AgencyTransferVariants, EndsOnceUnderItsHolderOnEveryDevice) {
  ServedTeam team(GetParam().administrator_behind_proxy);
  Ledger ledger;
  GetParam().run(team, ledger);
}

INSTANTIATE_TEST_SUITE_P(Transfers, AgencyTransferVariants,
                         ::testing::Values(Variant{"ReceiverSwitchedOff", receiver_switched_off},
                                           Variant{"OldHoldersEditOnItsWay",
                                                   [](ServedTeam& t, Ledger& l) { old_holders_edit_on_its_way(t, l, false); }},
                                           Variant{"OldHoldersEditOnItsWayThereAndBack",
                                                   [](ServedTeam& t, Ledger& l) { old_holders_edit_on_its_way(t, l, true); }},
                                           Variant{"WorkOrderOnItsWay", work_order_on_its_way},
                                           Variant{"ABatchOf200", a_batch_of_200},
                                           Variant{"AnAnalysisOnItsWayWhenItsClientMoves",
                                                   [](ServedTeam& t, Ledger& l) { analysis_across_a_move(t, l, kFirst, false); }},
                                           Variant{"AnAnalysisAnsweredAfterItsClientCameBack",
                                                   [](ServedTeam& t, Ledger& l) { analysis_across_a_move(t, l, kFirst, true); }},
                                           Variant{"TheAdministratorsAnalysisOfAClientSheMoves",
                                                   [](ServedTeam& t, Ledger& l) { analysis_across_a_move(t, l, kAdmin, false); },
                                                   true},
                                           Variant{"AdministratorOffline", administrator_offline, true},
                                           Variant{"ThereAndBackWhileTheAdministratorIsOffline",
                                                   there_and_back_while_the_administrator_is_offline, true},
                                           Variant{"ReceiverKeepsAnOldCopy", receiver_keeps_an_old_copy},
                                           Variant{"WorkOnAnOrderWhoseClientsMovedUnknownToHer",
                                                   work_on_an_order_whose_clients_moved_unknown_to_her},
                                           Variant{"AFollowUpFromTheColleagueBeforeSheLearnedItWentBack",
                                                   a_follow_up_from_the_colleague_before_she_learned_it_went_back},
                                           Variant{"AnAnalysisOfTwoClientsThatBothLeftHer",
                                                   an_analysis_of_two_clients_that_both_left_her}),
                         [](const auto& info) { return std::string(info.param.name); });

// The uid of the work order `on` opened on the client (its local id `member`), from the entry its
// timeline wrote when the work order was made.
std::string work_order_uid_of(ServedTeam& team, Who on, std::int64_t member) {
  auto entries = team.device(on).ipc("get_entity_timeline", {{"entityType", "member"}, {"entityId", member}});
  for (const auto& entry : entries.is_array() ? entries : json::array()) {
    if (!entry["metadata"].is_string()) continue;
    const json metadata = json::parse(entry["metadata"].get<std::string>(), nullptr, false);
    if (metadata.is_object() && metadata.contains("workOrderUid")) return metadata["workOrderUid"].get<std::string>();
  }
  ADD_FAILURE() << "no work order in the timeline: " << entries.dump();
  return "";
}

// A follow-up the colleague sends the administrator of a work order on two of the first
// matchmaker's clients, the initiator once moved to the colleague and back: naming the custody
// generation in which the colleague held the initiator, it was made while she held it, and it is
// taken and reaches the first matchmaker; naming the generation before (when the first matchmaker
// held it), or none, it is refused as before.
TEST(AgencyTransfers, AFollowUpIsTakenFromWhoHeldItsClientInTheGenerationItNamesAndFromNoOneElse) {
  ServedTeam team;
  Ledger ledger;
  const auto clients = her_clients(team, ledger, 2, 170);
  open_order(team, ledger, kFirst, clients[0], clients[1]);
  expect_team_view(team, ledger, "before");
  const std::string key = ledger.name[clients[0]] + "|" + ledger.name[clients[1]];
  const std::string order = work_order_uid_of(team, kFirst, team.member_id(kFirst, clients[0]));
  ASSERT_FALSE(order.empty());
  transfer(team, ledger, {clients[0]}, kSecond);
  expect_team_view(team, ledger, "to the colleague");
  transfer(team, ledger, {clients[0]}, kFirst);
  expect_team_view(team, ledger, "and back");

  auto follow_up = [&](const std::string& text, std::optional<std::int64_t> generation) {
    json data = {{"progress_uid", fmt::format("{}-{}", order, text)}, {"work_order_uid", order}, {"seq", 9},
                 {"record_time", "2026-12-20 09:00:00"}, {"raw_input_text", text}, {"score_delta", 0},
                 {"is_ai_generated", false}};
    if (generation) data["initiator_held_generation"] = *generation;
    sync::SyncEvent event = sync::new_sync_event("work_order_progress_appended", std::move(data), team.id(kSecond));
    event.lamport_clock = 50;
    team.send_as(kSecond, kAdmin, event);
  };
  auto refused = [&] { return team.status(kAdmin).value("refusedEventsCount", std::int64_t{-1}); };
  auto texts_on = [&](Who who) {
    std::set<std::string> out;
    const auto orders = team.work_orders(who);
    if (orders.contains(key))
      for (const auto& record : orders.at(key)["progressRecords"]) out.insert(record.value("rawInputText", ""));
    return out;
  };
  const std::int64_t before = refused();
  follow_up("不该进来的旧世代", 0);
  follow_up("不该进来的无世代", std::nullopt);
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    return refused() == before + 2;
  }, kTeamCeiling)) << "the administrator did not refuse both: " << team.status(kAdmin).dump();
  follow_up("她持有时写的", 1);
  ASSERT_TRUE(eventually([&] {
    team.sync_now(kAdmin);
    team.sync_now(kFirst);
    return texts_on(kFirst).contains("她持有时写的");
  }, kTeamCeiling)) << "the colleague's follow-up never reached the first matchmaker";
  for (Who who : {kAdmin, kFirst}) {
    const auto texts = texts_on(who);
    EXPECT_TRUE(texts.contains("她持有时写的")) << ServedTeam::label(who);
    EXPECT_FALSE(texts.contains("不该进来的旧世代")) << ServedTeam::label(who);
    EXPECT_FALSE(texts.contains("不该进来的无世代")) << ServedTeam::label(who);
  }
  EXPECT_EQ(refused(), before + 2);
}

// The administrator's device cannot reach the cloud while she moves a batch to the colleague and
// back again; meanwhile the first matchmaker edits one of the clients, hers as far as her device
// knows. Once the administrator's queue holds only what waits for a handover, and the first
// matchmaker's device has taken the batch back and sent on what it queued for it, none of what
// she sent was voided as stale: her edit is not lost.
TEST(AgencyTransfers, AnEditOfAClientMovedThereAndBackWhileTheAdministratorIsOfflineIsNotVoided) {
  ServedTeam team(true);
  Ledger ledger;
  const auto batch = her_clients(team, ledger, 3, 85);
  expect_team_view(team, ledger, "before");
  cut_off_administrator(team);
  transfer(team, ledger, batch, kSecond);
  edit(team, ledger, kFirst, batch[0], {{"occupation", "导游"}});
  transfer(team, ledger, batch, kFirst);
  team.administrator_proxy().clear_rules();
  json hers;
  int calm_rounds = 0;
  ASSERT_TRUE(eventually([&] {
    bool calm = team.sync_now(kAdmin) == 0;
    calm = team.sync_now(kFirst) == 0 && calm;
    const json admins = team.status(kAdmin);
    std::int64_t gated = 0;
    for (const auto& reason : admins.value("deferredReasons", json::array()))
      if (reason.value("reason", "") == "awaiting_handover") gated += reason.value("count", std::int64_t{0});
    hers = team.status(kFirst);
    calm = calm && admins.value("deferredEventsCount", std::int64_t{-1}) == gated &&
           hers.value("deferredEventsCount", -1) == 0;
    calm_rounds = calm ? calm_rounds + 1 : 0;
    return calm_rounds == 2;
  }, std::chrono::minutes(3))) << hers.dump();
  for (const auto& receipt : hers.value("deliveryReceipts", json::array()))
    EXPECT_NE(receipt.value("reason", json()), "custody_stale") << receipt.dump();
  EXPECT_EQ(field_on(team, kFirst, batch[0], "occupation"), "导游");
}

}  // namespace
}  // namespace corvalen::test
