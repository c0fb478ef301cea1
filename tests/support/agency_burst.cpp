/*
 * Drives concurrent client work against one device, then checks what a device, the relay and the
 * administrator's dashboard made of it. The clients from burst_clients feed write_burst, whose
 * writer threads each fill an outcome of their own and merge it into one BurstOutcome. The checks
 * work from that outcome: expected_writes turns it into a number, writes_held counts the matching
 * rows in one SQL query, and holds_burst describes the differences. Names and notes made while
 * writing are the patterns searched for later, so the tag and the words after it must stay the
 * same on both sides.
 */
#include "support/agency_burst.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "db/sqlite.hpp"
#include "domain/pool.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
using Clock = BurstOutcome::Clock;

constexpr std::array<const char*, 2> kStatuses{"暂停", "服务中"};

// Makes an SQL string literal by doubling each single quote: a'b becomes 'a''b'. The queries below
// are put together as text, so every uid, value and pattern in them passes through here.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The number keeps the clients of one burst apart: n = 12 gives a male born 1992-05-12 with the
// phone 13920000012. The checks find these clients by the tag and 新客户 at the start of the name, so
// a change here has to be made there too.
json new_client_form(std::int64_t owner, const std::string& tag, int n) {
  return {{"matchmakerId", owner},
          {"name", fmt::format("{}新客户{}", tag, n)},
          {"gender", n % 2 ? "female" : "male"},
          {"birthDate", fmt::format("199{}-05-1{}", n % 10, n % 10)},
          {"phone", fmt::format("1392{:07}", n)},
          {"matchmakerNote", ""}};
}

// The edit form's data as the page sends it, without the keys that are the device's own.
json without_local_keys(json record) {
  // Works on a copy, so the loaded detail that later edits use again stays whole; erasing a key
  // the record lacks does nothing.
  for (const char* key : {"id", "sensitiveSnapshot", "isMasked", "_source"}) record.erase(key);
  return record;
}

// One writer's share of the burst: writes `first + k` for its k, on its own clients in turn.
struct WriterShare {
  // Points into the vector given to write_burst, which must stay unchanged until the writers are
  // joined.
  std::vector<const BurstClient*> clients;
  std::vector<int> numbers;
};

}  // namespace

// Notes and statuses are replaced while counts add up, so the order of calls matters when both
// outcomes touch a client. The tag, owner and start stay this outcome's own; records and new
// clients of a later burst are found by the checks only if it used the same tag.
void BurstOutcome::add(const BurstOutcome& later) {
  for (const auto& [uid, note] : later.last_note) last_note[uid] = note;
  for (const auto& [uid, status] : later.last_status) last_status[uid] = status;
  for (const auto& [uid, n] : later.records) records[uid] += n;
  new_clients += later.new_clients;
  answered += later.answered;
  refusals.insert(refusals.end(), later.refusals.begin(), later.refusals.end());
  latencies_ms.insert(latencies_ms.end(), later.latencies_ms.begin(), later.latencies_ms.end());
  // A writer that sent nothing has a default time here, and the maximum leaves the burst's own
  // time standing.
  last_answer = std::max(last_answer, later.last_answer);
}

// Adds all the clients first and settles once, then reads ids and details. The result is the full
// list or nothing, so a caller never works on part of the clients.
std::vector<BurstClient> burst_clients(ServedTeam& team, ServedTeam::Who owner, int count, const std::string& tag) {
  std::vector<BurstClient> out;
  for (int i = 0; i < count; ++i) {
    BurstClient c;
    c.uid = team.add_client(owner, owner,
                            {{"name", fmt::format("{}客户{}", tag, i)}, {"gender", i % 2 ? "female" : "male"},
                             {"birthDate", "1993-06-0" + std::to_string(1 + i % 9)},
                             {"phone", fmt::format("1381{:07}", i)}, {"currentResidence", "杭州"},
                             {"matchmakerNote", "建档"}});
    if (c.uid.empty()) return {};
    out.push_back(std::move(c));
  }
  if (!team.settle(std::chrono::seconds(120))) {
    ADD_FAILURE() << "the burst's clients did not settle";
    return {};
  }
  // The id is looked up on the owner's device and belongs there; across devices a client is known
  // by her uid, which is how the administrator's copy is checked.
  for (auto& c : out) {
    c.id = team.member_id(owner, c.uid);
    c.loaded = team.edit_form(owner, c.uid);
    if (c.id == 0 || !c.loaded.is_object() || team.member_id(ServedTeam::kAdmin, c.uid) == 0) {
      ADD_FAILURE() << c.uid << " is not on both devices";
      return {};
    }
  }
  return out;
}

// Each client belongs to one writer, who waits for each reply before sending the next write. That
// makes "the last note of a client" well defined although the writers run at once. A positive
// number of writes needs at least one client, since the turns are taken modulo the clients of a
// share.
BurstOutcome write_burst(ServedTeam& team, ServedTeam::Who owner, const std::vector<BurstClient>& clients,
                         const std::string& tag, int first, int writes, int writers,
                         const std::function<void(int place)>& pace,
                         const std::function<void(int answered)>& meanwhile) {
  BurstOutcome out;
  out.tag = tag;
  out.owner = team.id(owner);
  // No more writers than clients, so that no share is left without one: 8 writers on 3 clients
  // become 3.
  writers = std::max(1, std::min<int>(writers, static_cast<int>(clients.size())));
  std::vector<WriterShare> shares(static_cast<std::size_t>(writers));
  // With 5 clients and 2 writers, the first share gets clients 0, 2 and 4, the second 1 and 3. The
  // numbers are dealt the same way: five writes from 100 give 100, 102, 104 and 101, 103.
  for (std::size_t i = 0; i < clients.size(); ++i) shares[i % shares.size()].clients.push_back(&clients[i]);
  for (int n = 0; n < writes; ++n) shares[static_cast<std::size_t>(n % writers)].numbers.push_back(first + n);

  ServedDevice& device = team.device(owner);
  std::mutex mutex;
  std::condition_variable answer;
  int done = 0;
  out.start = Clock::now();
  // A burst of no writes ends when it starts.
  out.last_answer = out.start;
  std::vector<std::thread> threads;
  for (auto& share : shares) {
    // The pointer is captured by value, so each thread keeps its own share while the loop moves
    // on.
    threads.emplace_back([&, share = &share] {
      // Filled without a lock, as no other thread sees it until it is merged at the end.
      BurstOutcome own;
      for (std::size_t k = 0; k < share->numbers.size(); ++k) {
        const int n = share->numbers[k];
        // The place counts through the whole burst, not through this writer's share.
        if (pace) pace(n - first);
        const BurstClient& c = *share->clients[k % share->clients.size()];
        // The four kinds in turn on the writer's clients, one client after the other.
        std::string command;
        json args;
        // The kind changes after each round of the writer's clients. With 3 clients, k = 0 to 2
        // edit forms, 3 to 5 change statuses, 6 to 8 add records, 9 to 11 add new clients, and 12
        // edits again.
        switch ((k / share->clients.size()) % 4) {
          case 0: {
            const std::string residence = fmt::format("{}住地{}", tag, n);
            // Built from the detail loaded before the burst each time, so a client's later edits
            // still send that first state as loadedData.
            json form = ServedTeam::page_form(c.loaded);
            form["currentResidence"] = residence;
            command = "update_member";
            // The snapshot is stripped from both copies of the form and travels as an argument of
            // its own.
            args = {{"id", c.id},
                    {"data", without_local_keys(form)},
                    {"loadedData", without_local_keys(c.loaded)},
                    {"sensitiveSnapshot", c.loaded["sensitiveSnapshot"]}};
            break;
          }
          case 1:
            command = "update_member_status";
            args = {{"id", c.id}, {"status", kStatuses[static_cast<std::size_t>(n) % 2]}};
            break;
          case 2:
            command = "add_service_record";
            // The number in the notes makes each record of the burst unique, which is what lets
            // holds_burst recognise one stored twice.
            args = {{"clientId", c.id},
                    {"recordType", "赠送"},
                    {"packageName", "突发套餐"},
                    {"recordDate", "2026-12-19"},
                    {"notes", fmt::format("{}记录{}", tag, n)}};
            break;
          default:
            command = "add_member";
            args = {{"data", new_client_form(out.owner, tag, n)}};
            break;
        }
        // The latency covers turning the arguments into text and the post, but not the wait in
        // pace.
        const auto t0 = Clock::now();
        const auto reply = device.post(command, args.dump());
        const auto t1 = Clock::now();
        own.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        own.last_answer = t1;
        // A refused write goes into no expectation, so the checks do not look for it.
        if (reply.status != 200) {
          own.refusals.push_back(fmt::format("{}: {} {}", command, reply.status, reply.body.substr(0, 200)));
        } else {
          ++own.answered;
          // The "note" followed here is the value of currentResidence, not matchmakerNote.
          if (command == "update_member") own.last_note[c.uid] = args["data"]["currentResidence"];
          if (command == "update_member_status") own.last_status[c.uid] = args["status"];
          if (command == "add_service_record") ++own.records[c.uid];
          if (command == "add_member") ++own.new_clients;
        }
        {
          std::lock_guard lock(mutex);
          // Counts refusals too; otherwise one refused write would keep the calling thread waiting
          // forever. The number given to meanwhile can therefore be higher than the outcome's
          // answered.
          ++done;
        }
        answer.notify_one();
      }
      std::lock_guard lock(mutex);
      out.add(own);
    });
  }
  {
    std::unique_lock lock(mutex);
    // Replies that arrive while meanwhile runs are reported together: if done goes from 3 to 5,
    // the next call gets 5 and none gets 4.
    for (int seen = 0; seen < writes;) {
      answer.wait(lock, [&] { return done > seen; });
      seen = done;
      if (!meanwhile) continue;
      // Released during the callback, so that a slow one does not hold up the writers.
      lock.unlock();
      meanwhile(seen);
      lock.lock();
    }
  }
  // The loop above can end before the last writers have merged their outcomes; out is complete
  // only after the joins.
  for (auto& t : threads) t.join();
  return out;
}

// Opens without creating, and waits up to 5 seconds for a lock, since the device may be writing to
// the same database. A failed query and one without a value both give -1.
std::int64_t count_on(ServedTeam& team, ServedTeam::Who on, const std::string& sql) {
  auto conn = db::Connection::open(user_db_path(team.device(on).data_dir(), team.id(on)), /*create=*/false);
  if (!conn) return -1;
  conn->set_busy_timeout_ms(5000);
  auto n = conn->query_int(sql);
  return n && *n ? **n : -1;
}

// A client's note and status count once each, however often they were written. Two notes, two
// statuses, three new clients and records of 2 and 1 make 10.
std::int64_t expected_writes(const BurstOutcome& burst) {
  std::int64_t n = static_cast<std::int64_t>(burst.last_note.size() + burst.last_status.size()) + burst.new_clients;
  for (const auto& [uid, records] : burst.records) n += records;
  return n;
}

// Adds up one subquery per expectation in a single statement, so all counts come from the same
// state of the database. An older note or status adds 0. The tag becomes part of LIKE patterns, so
// it must not contain % or _.
std::int64_t writes_held(ServedTeam& team, ServedTeam::Who on, const BurstOutcome& burst) {
  std::string sql = "SELECT 0";
  for (const auto& [uid, note] : burst.last_note)
    sql += fmt::format(" + (SELECT COUNT(*) FROM members WHERE client_uid = {} AND current_residence = {})", quoted(uid),
                       quoted(note));
  for (const auto& [uid, status] : burst.last_status)
    sql += fmt::format(" + (SELECT COUNT(*) FROM members WHERE client_uid = {} AND status = {})", quoted(uid),
                       quoted(status));
  // Records and new clients count only while none of them is there twice.
  for (const auto& [uid, records] : burst.records)
    sql += fmt::format(
        " + (SELECT CASE WHEN COUNT(*) <= {0} THEN COUNT(*) ELSE 0 END FROM service_records r JOIN members m ON "
        "m.id = r.client_id WHERE m.client_uid = {1} AND r.notes LIKE {2})",
        records, quoted(uid), quoted(burst.tag + "记录%"));
  // Three rows named 1, 2 and 2 add 0 rather than 3, so a double cannot make up for a missing
  // write elsewhere in the sum.
  sql += fmt::format(
      " + (SELECT CASE WHEN COUNT(*) = COUNT(DISTINCT name) THEN COUNT(*) ELSE 0 END FROM members WHERE "
      "matchmaker_id = {} AND name LIKE {})",
      burst.owner, quoted(burst.tag + "新客户%"));
  return count_on(team, on, sql);
}

::testing::AssertionResult holds_burst(ServedTeam& team, ServedTeam::Who on, const BurstOutcome& burst) {
  std::vector<std::string> wrong;
  std::map<std::string, std::int64_t> ids;
  // Remembers the local id per uid, as one client can appear among the notes, the statuses and the
  // records.
  auto id_of = [&](const std::string& uid) {
    auto [at, fresh] = ids.try_emplace(uid, 0);
    if (fresh) at->second = team.member_id(on, uid);
    return at->second;
  };
  auto detail = [&](const std::string& uid) {
    return team.device(on).ipc("get_member_by_id", {{"id", id_of(uid)}, {"matchmakerId", team.id(on)}});
  };
  for (const auto& [uid, note] : burst.last_note) {
    const json d = detail(uid);
    // A missing field reads as null, which differs from any text and is reported.
    if (d.value("currentResidence", json()) != note)
      wrong.push_back(fmt::format("{}: 现住地 {} instead of {}", uid, d.value("currentResidence", json()).dump(), note));
  }
  for (const auto& [uid, status] : burst.last_status) {
    const json d = detail(uid);
    if (d.value("status", json()) != status)
      wrong.push_back(fmt::format("{}: status {} instead of {}", uid, d.value("status", json()).dump(), status));
  }
  for (const auto& [uid, records] : burst.records) {
    // An answer that is no array counts as no records and so shows up as a wrong number below.
    const json list = team.device(on).ipc("get_client_service_records", {{"clientId", id_of(uid)}});
    std::map<std::string, int> seen;
    int of_burst = 0;
    for (const auto& r : list.is_array() ? list : json::array()) {
      // The reply is read under "note", although the command was sent "notes". Records without a
      // text there are passed over as not the burst's.
      const std::string note = r.value("note", json("")).is_string() ? r["note"].get<std::string>() : "";
      if (note.rfind(burst.tag + "记录", 0) != 0) continue;
      ++of_burst;
      // Reports at the second sighting only, so a record stored three times gives one line.
      if (++seen[note] == 2) wrong.push_back(fmt::format("{}: the record {} twice", uid, note));
    }
    if (of_burst != records) wrong.push_back(fmt::format("{}: {} service records instead of {}", uid, of_burst, records));
  }
  // Distinct uids and rows are compared separately: 6 rows of 5 clients mean one stored twice, 4
  // of 4 mean one missing. An unreadable count of -1 fails as well.
  const std::int64_t fresh = count_on(
      team, on, fmt::format("SELECT COUNT(DISTINCT client_uid) FROM members WHERE matchmaker_id = {} AND name LIKE {}",
                            burst.owner, quoted(burst.tag + "新客户%")));
  const std::int64_t rows = count_on(
      team, on, fmt::format("SELECT COUNT(*) FROM members WHERE matchmaker_id = {} AND name LIKE {}", burst.owner,
                            quoted(burst.tag + "新客户%")));
  if (fresh != burst.new_clients || rows != burst.new_clients)
    wrong.push_back(fmt::format("{} rows of {} new clients instead of {}", rows, fresh, burst.new_clients));
  if (wrong.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << ServedTeam::label(on) << " does not hold the burst as written:";
  for (std::size_t i = 0; i < wrong.size() && i < 20; ++i) failure << "\n  " << wrong[i];
  if (wrong.size() > 20) failure << "\n  … " << wrong.size() - 20 << " more";
  return failure;
}

::testing::AssertionResult dashboard_agrees(ServedTeam& team) {
  using enum ServedTeam::Who;
  const json stats = team.device(kAdmin).ipc("get_dashboard_stats");
  if (!stats.is_object()) return ::testing::AssertionFailure() << "no dashboard: " << stats.dump();
  std::vector<std::string> wrong;
  // A counter missing from the dashboard arrives as null and never equals a number, not even 0.
  auto compare = [&](const std::string& what, const json& shown, std::int64_t rows) {
    if (shown != rows) wrong.push_back(fmt::format("{}: the dashboard shows {}, the rows are {}", what, shown.dump(), rows));
  };
  compare("totalMembers", stats.value("totalMembers", json()),
          count_on(team, kAdmin, "SELECT COUNT(*) FROM members WHERE status != '已删除'"));
  compare("activeServiceCount", stats.value("activeServiceCount", json()),
          count_on(team, kAdmin, "SELECT COUNT(*) FROM members WHERE status = '服务中'"));
  // A matchmaker without a row in the dashboard leaves shown null and is reported, even if she has
  // no clients.
  for (ServedTeam::Who who : {kFirst, kSecond}) {
    json shown;
    for (const auto& row : stats.value("matchmakerStats", json::array()))
      if (row.value("id", json()) == team.id(who)) shown = row.value("memberCount", json());
    compare(ServedTeam::label(who), shown,
            count_on(team, kAdmin,
                     fmt::format("SELECT COUNT(*) FROM members WHERE status != '已删除' AND matchmaker_id = {}",
                                 team.id(who))));
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the administrator's dashboard disagrees with her rows:";
  for (const auto& w : wrong) failure << "\n  " << w;
  return failure << "\n  " << stats.dump();
}

// Asks for a single page of 50, so a result of 50 can mean that more are waiting.
std::int64_t unprocessed_on_relay(ServedTeam& team, ServedTeam::Who who) {
  httplib::Client client(team.cloud().base_url());
  client.set_read_timeout(10, 0);
  auto reply = client.Get(fmt::format("/api/sync/events?receiver_id={}&processed=false&limit=50&page=1", team.id(who)),
                          {{"Authorization", "Bearer " + team.account(who).token}});
  if (!reply || reply->status != 200) return -1;
  // Parsing does not throw here; a body that is not JSON fails the object test and gives -1.
  const json page = json::parse(reply->body, nullptr, false);
  if (!page.is_object() || !page["events"].is_array()) return -1;
  return static_cast<std::int64_t>(page["events"].size());
}

}  // namespace corvalen::test
