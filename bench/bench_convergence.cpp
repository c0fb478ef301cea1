// How long an agency's three devices take to agree: the administrator and two matchmakers, each a
// `corvalen --serve` process against one local corvalen-cloud (ServedTeam of the test support).
// Prints
//  - the time from the last of three rounds of concurrent edits (every shared client edited on the
//    owner's device and on the administrator's in the same moment, different fields and the same
//    one) until every device reads the same for every client it shares;
//  - the time a work-order move takes to reach the other matchmaker (whose client is the other
//    side of the match), one move per step of the work order's life.
// Each is measured twice: with the devices left to their sync polling alone, as a user who waits
// sees it, and with every device also pulling every 200 ms (the page's 立即同步), which leaves only
// the sending side's delay. The target is a few seconds. Asserts nothing.
// Run: bench_convergence [clients per matchmaker] (default 10).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/served_team.hpp"
#include "team_failures.hpp"

namespace {

using bench_team::stop_on_failure;
using corvalen::test::ServedTeam;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Who = ServedTeam::Who;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr auto kPullEvery = std::chrono::milliseconds(200);

enum class Mode { PollingOnly, Pulling };
const char* mode_name(Mode m) { return m == Mode::PollingOnly ? "polling only" : "pulling every 200 ms"; }

// Seconds until `done` holds, checking it (and, when pulling, pulling on every device) in turns;
// negative when it did not hold within the limit.
template <typename Done>
double seconds_until(ServedTeam& team, Mode mode, Done done) {
  const auto start = Clock::now();
  while (Clock::now() - start < kLimit) {
    if (mode == Mode::Pulling)
      for (Who who : ServedTeam::kEveryone) team.sync_now(who);
    if (done()) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(mode == Mode::Pulling ? kPullEvery : std::chrono::milliseconds(100));
  }
  return -1;
}

std::string shown(double s) { return s < 0 ? fmt::format("no agreement within {} s", kLimit.count()) : fmt::format("{:.1f} s", s); }

json form_of(const std::string& name, int n) {
  return {{"name", name}, {"gender", n % 2 ? "female" : "male"}, {"birthDate", "1993-05-06"},
          {"phone", fmt::format("1370000{:04}", n)}, {"occupation", "会计"}, {"hobbies", "读书"}};
}

// Three rounds of concurrent edits on every shared client; the seconds from the last edit to all
// devices agreeing.
double edits_until_agreement(int per_matchmaker, Mode mode) {
  ServedTeam team;
  stop_on_failure("bringing up the team");
  std::vector<std::pair<Who, std::string>> shared;
  for (Who owner : {ServedTeam::kFirst, ServedTeam::kSecond}) {
    for (int i = 0; i < per_matchmaker; ++i)
      shared.emplace_back(owner, team.add_client(owner, owner, form_of(fmt::format("客户{}-{}", int(owner), i), owner * 1000 + i)));
  }
  if (!team.settle(kLimit)) fmt::print(stderr, "the new clients did not settle\n");
  stop_on_failure("adding the clients");
  int edits = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<Who, json>> saves;
    for (const auto& [owner, uid] : shared) {
      json by_admin = team.edit_form(ServedTeam::kAdmin, uid);
      json by_owner = team.edit_form(owner, uid);
      by_admin["matchmakerNote"] = fmt::format("第{}轮备注", round);
      by_admin["hobbies"] = fmt::format("管理员第{}轮", round);
      by_owner["occupation"] = fmt::format("第{}轮职业", round);
      by_owner["hobbies"] = fmt::format("红娘第{}轮", round);
      saves.emplace_back(ServedTeam::kAdmin, std::move(by_admin));
      saves.emplace_back(owner, std::move(by_owner));
    }
    for (const auto& [who, form] : saves) team.save(who, form);
    edits += static_cast<int>(saves.size());
    // The next round starts from what the devices hold once this one is delivered.
    if (round < 2) team.settle(kLimit);
  }
  stop_on_failure("editing");
  std::size_t left = 0;
  const double s = seconds_until(team, mode, [&] {
    left = ServedTeam::differences(team.read_clients()).size();
    return left == 0;
  });
  fmt::print("  {} clients, {} edits in 3 rounds, {}: last edit to all devices agreeing: {}{}\n", shared.size(), edits,
             mode_name(mode), shown(s), s < 0 ? fmt::format(" ({} fields still differ)", left) : "");
  return s;
}

// One work order between a client of each matchmaker, moved step by step; for each move the
// seconds until the other matchmaker's device shows it.
void work_order_moves(Mode mode) {
  ServedTeam team;
  stop_on_failure("bringing up the team");
  const std::string x = team.add_client(ServedTeam::kFirst, ServedTeam::kFirst, form_of("林晓雨", 1));
  const std::string y = team.add_client(ServedTeam::kSecond, ServedTeam::kSecond, form_of("陈志远", 2));
  team.settle(kLimit);
  team.device(ServedTeam::kAdmin)
      .ipc("create_work_order", {{"initiatorId", team.member_id(ServedTeam::kAdmin, x)},
                                 {"targetId", team.member_id(ServedTeam::kAdmin, y)}});
  const std::string key = "林晓雨|陈志远";
  auto status_on = [&](Who who) {
    auto orders = team.work_orders(who);
    return orders.contains(key) ? orders[key]["status"] : json();
  };
  const double created = seconds_until(team, mode, [&] {
    return !status_on(ServedTeam::kFirst).is_null() && !status_on(ServedTeam::kSecond).is_null();
  });
  stop_on_failure("opening the work order");
  fmt::print("  work order, {}: administrator's new work order on both matchmakers' devices: {}\n", mode_name(mode),
             shown(created));
  struct Step {
    Who by;
    const char* to;
  };
  for (auto [by, to] : {Step{ServedTeam::kFirst, "约见排期中"}, Step{ServedTeam::kSecond, "撮合跟进中"},
                        Step{ServedTeam::kFirst, "成功脱单"}}) {
    const Who other = by == ServedTeam::kFirst ? ServedTeam::kSecond : ServedTeam::kFirst;
    team.device(by).ipc("update_work_order_status", {{"orderId", team.work_order_id(by, key)}, {"newStatus", to}});
    stop_on_failure("moving the work order");
    const double s = seconds_until(team, mode, [&] { return status_on(other) == to; });
    fmt::print("  work order, {}: {} moves it to {}, seen by {}: {}\n", mode_name(mode), ServedTeam::label(by), to,
               ServedTeam::label(other), shown(s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int per_matchmaker = argc > 1 ? std::atoi(argv[1]) : 10;
  fmt::print("bench_convergence: 3 devices (administrator, 2 matchmakers), {} clients per matchmaker\n", per_matchmaker);
  for (Mode mode : {Mode::Pulling, Mode::PollingOnly}) {
    edits_until_agreement(per_matchmaker, mode);
    work_order_moves(mode);
  }
  return 0;
}
