// The agency of the dashboard tests: the administrator's database seeded with matchmakers, clients
// of several owners, work orders in every state (today, this month and 40 days back), interaction
// records over the last 15 days and activity entries, all dated relative to the database's own
// clock so that the day and month windows hold whenever the tests run.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "workorders/work_orders_fixture.hpp"

namespace corvalen::test {

class Dashboard : public WorkOrders {
 protected:
  struct Client {
    std::optional<std::int64_t> owner;
    std::string gender = "male";
    std::optional<std::string> education{};
    std::string status = "待审核";
    int created_days_ago = 0;
    std::optional<int> active_days_ago{};  // UTC, as the activity stamp is written
  };
  std::int64_t client(const Client& c) {
    exec("INSERT INTO members (matchmaker_id, name, gender, highest_education, status, client_uid, created_at, "
         "last_active_at) VALUES (?, '客户', ?, ?, ?, ?, datetime('now', 'localtime', ?), "
         "CASE WHEN ? IS NULL THEN NULL ELSE datetime('now', ?) END)",
         c.owner, c.gender, c.education, c.status, crypto::uuid_v4(), fmt::format("-{} days", c.created_days_ago),
         c.active_days_ago, fmt::format("-{} days", c.active_days_ago.value_or(0)));
    return integer("SELECT max(id) FROM members").value_or(0);
  }
  // A work order between two client uids created `days_ago` local days back.
  std::int64_t order(std::optional<std::int64_t> owner, const std::string& initiator_uid, const std::string& target_uid,
                     const std::string& status, int days_ago = 0) {
    auto id = work_order({initiator_uid, target_uid, owner, status});
    exec("UPDATE match_work_orders SET created_at = datetime('now', 'localtime', ?) WHERE id = ?",
         fmt::format("-{} days", days_ago), id);
    return id;
  }
  void interaction(std::int64_t member, std::optional<std::int64_t> matchmaker, const std::string& action,
                   int days_ago) {
    exec("INSERT INTO interaction_logs (member_id, matchmaker_id, action_type, created_at) "
         "VALUES (?, ?, ?, datetime('now', 'localtime', ?))",
         member, matchmaker, action, fmt::format("-{} days", days_ago));
  }
  // The local calendar day `days_ago` back, as the database names it.
  std::string local_day(int days_ago) {
    return text("SELECT date('now', 'localtime', ?)", fmt::format("-{} days", days_ago)).value_or("");
  }

  // The matchmakers and clients below; work orders w1..w5 and interactions as the tests expect.
  void seed() {
    a = admin().matcher_db_id;
    s1 = staff(0).matcher_db_id;
    s2 = staff(1).matcher_db_id;
    exec("UPDATE matchmakers SET name = '王管理', allocated_energy = 0 WHERE id = ?", a);
    matchmaker_row(s1, "李红娘", a);
    matchmaker_row(s2, "张红娘", a);
    matchmaker_row(s3, "赵红娘", a);
    exec("UPDATE matchmakers SET allocated_energy = 50, phone = '13800000001', created_at = '2026-01-02 03:04:05' "
         "WHERE id = ?",
         s1);
    // A quota stored as text is no quota.
    exec("UPDATE matchmakers SET allocated_energy = '不限' WHERE id = ?", s2);

    m1 = client({s1, "female", "本科", "服务中", 10});
    m2 = client({s1, "male", "硕士", "服务中", 3});
    m3 = client({s1, "female", std::nullopt, "待审核", 10, 2});
    m4 = client({s2, "male", "本科", "待审核", 20, 20});
    m5 = client({s2, "female", "本科"});
    m6 = client({a, "male", "大专"});
    m7 = client({std::nullopt, "female"});

    w1 = order(s1, uid_of(m1), uid_of(m4), "约见排期中");
    w2 = order(s1, uid_of(m2), uid_of(m5), "成功脱单");
    w3 = order(s2, uid_of(m4), uid_of(m3), "已终止");
    w4 = order(s1, uid_of(m1), uid_of(m2), "待双方确认", 40);
    w5 = order(a, "remote-client", uid_of(m6), "撮合跟进中");

    interaction(m1, s1, "AI批量初筛", 0);
    interaction(m2, s1, "AI深度精筛", 0);
    interaction(m1, s1, "状态变更", 0);
    interaction(m1, s1, "ai评分", 3);
    interaction(m3, s1, "AI批量初筛", 14);
    interaction(m3, s1, "AI批量初筛", 15);
    interaction(m4, s2, "AI深度精筛", 5);
    interaction(m7, std::nullopt, "AI批量初筛", 0);
  }

  // The energy of each of the 15 days, oldest first, with the given days (back from today) set.
  std::vector<std::pair<std::string, std::int64_t>> trend(const std::map<int, std::int64_t>& energy_by_days_ago) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (int back = 14; back >= 0; --back) {
      auto it = energy_by_days_ago.find(back);
      out.emplace_back(local_day(back), it == energy_by_days_ago.end() ? 0 : it->second);
    }
    return out;
  }
  static std::vector<std::pair<std::string, std::int64_t>> trend_of(const nlohmann::json& charts) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& p : charts["energyTrend"]) out.emplace_back(p["date"], p["energy"]);
    return out;
  }
  // A pie or the funnel as (name, value) pairs; pies sorted, since their order is the grouping's.
  static std::vector<std::pair<std::string, std::int64_t>> items(const nlohmann::json& list, bool sorted = true) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& i : list) out.emplace_back(i["name"], i["value"]);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }

  std::int64_t a = 0, s1 = 0, s2 = 0, s3 = 9001;
  std::int64_t m1 = 0, m2 = 0, m3 = 0, m4 = 0, m5 = 0, m6 = 0, m7 = 0;
  std::int64_t w1 = 0, w2 = 0, w3 = 0, w4 = 0, w5 = 0;
};

}  // namespace corvalen::test
