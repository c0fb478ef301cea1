// A busy matchmaker's burst of work on her device (ServedTeam), sent through the bridge as the page
// sends it, by several writers at once, each working on clients of its own the way one person
// works one client at a time: edits of the note saved beside the form they were loaded with
// (update_member), status changes (update_member_status), service records (add_service_record) and
// new clients (add_member), in turn. What the burst wrote is kept per client (the last note and
// status, how many records) so that a device can be checked for holding every write once, the last
// one of each client standing. The holdings are read from the device's account database, the
// client details through its commands. Used by the burst tests and the arrival benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/served_team.hpp"

namespace corvalen::test {

// A client the burst works on: her uid, her local id on the owner's device and the detail her
// edit form was loaded with.
struct BurstClient {
  std::string uid;
  std::int64_t id = 0;
  nlohmann::json loaded;
};

// `count` clients of `owner`, added on her device and held by the administrator's once the devices
// settled; their names begin with `tag`. Empty after a failure (a test failure too).
std::vector<BurstClient> burst_clients(ServedTeam& team, ServedTeam::Who owner, int count, const std::string& tag);

// What a burst wrote and when.
struct BurstOutcome {
  using Clock = std::chrono::steady_clock;
  std::string tag;
  std::int64_t owner = 0;
  std::map<std::string, std::string> last_note;    // by client uid
  std::map<std::string, std::string> last_status;  // by client uid
  std::map<std::string, int> records;              // service records added, by client uid
  int new_clients = 0;                              // answered add_member
  int answered = 0;
  std::vector<std::string> refusals;  // "command: status body" of the writes that were not answered 200
  std::vector<double> latencies_ms;
  Clock::time_point start;
  Clock::time_point last_answer;

  // Another burst's writes on the same clients, after this one's.
  void add(const BurstOutcome& later);
};

// `writes` writes on `owner`'s device by `writers` writers, writer w taking the clients w,
// w + writers, …, numbered from `first` (so that a second burst writes other values). A writer
// calls `pace` with a write's place in the burst (0 for the first) before it sends it: how a caller
// spreads the burst over time (none: each write as soon as the previous answer came). `meanwhile`
// runs on the calling thread as writes are answered, told how many were answered so far.
BurstOutcome write_burst(ServedTeam& team, ServedTeam::Who owner, const std::vector<BurstClient>& clients,
                         const std::string& tag, int first, int writes, int writers,
                         const std::function<void(int place)>& pace = {},
                         const std::function<void(int answered)>& meanwhile = {});

// A count read from `on`'s account database (-1 when it cannot be read).
std::int64_t count_on(ServedTeam& team, ServedTeam::Who on, const std::string& sql);

// How many of the burst's writes `on`'s database holds as they were last written: each client's
// note and status as the burst left them, her service records of the burst, and the burst's new
// clients, each once. Reaches `expected_writes(burst)` when every write is there.
std::int64_t writes_held(ServedTeam& team, ServedTeam::Who on, const BurstOutcome& burst);
std::int64_t expected_writes(const BurstOutcome& burst);

// Whether `on` holds every write of the burst, read the way the page reads it (get_member_by_id,
// get_client_service_records, get_members), each once and the last of each client standing; the
// failure names what differs.
::testing::AssertionResult holds_burst(ServedTeam& team, ServedTeam::Who on, const BurstOutcome& burst);

// Whether the administrator's dashboard counters (get_dashboard_stats) agree with the clients her
// database holds: the total, those in service, and each matchmaker's row.
::testing::AssertionResult dashboard_agrees(ServedTeam& team);

// Envelopes the relay still holds unprocessed for `who` (read with her token); -1 when unreadable.
std::int64_t unprocessed_on_relay(ServedTeam& team, ServedTeam::Who who);

}  // namespace corvalen::test
