// One agency on three devices, as its people run it: a corvalen-cloud stand-in holding an
// administrator and two matchmakers who report to her, and one `corvalen --serve` process per
// account, each with its own data folder and credential store. Each device is brought up as the
// page does after a login (token, account database with the parent edge, device registration,
// cloud salt, sync keys; on the administrator's device the team rows) and its sync polling is
// started. The first matchmaker's device reaches the cloud through a FaultProxy, which the caller
// steers; so does the administrator's, through a proxy of its own, when the team is made so; the
// others talk to the stand-in directly.
//
// The readers give what a device shows, keyed the same way on every device: clients by their
// client uid (get_member_by_id with the contact values opened, without the keys that are local by
// design), work orders by the names of their two clients (the get_work_orders entry without local
// ids and device-relative columns, with its progress records). Failures of a command are test failures
// (ADD_FAILURE through ServedDevice). Single-threaded use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "support/fault_proxy.hpp"
#include "support/served_device.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {

class ServedTeam {
 public:
  // The three people, also the index of their device.
  enum Who : int { kAdmin = 0, kFirst = 1, kSecond = 2 };
  static constexpr std::array<Who, 3> kEveryone{kAdmin, kFirst, kSecond};

  ServedTeam() : ServedTeam(false) {}
  explicit ServedTeam(bool administrator_behind_proxy);

  CloudStandIn& cloud() { return cloud_; }
  FaultProxy& proxy() { return *proxy_; }
  // The administrator's proxy; only for a team made with her device behind one.
  FaultProxy& administrator_proxy() { return *admin_proxy_; }
  ServedDevice& device(Who who) { return *devices_[who]; }
  const CloudAccount& account(Who who) const;
  std::int64_t id(Who who) const { return account(who).matcher_db_id; }
  // "administrator", "matchmaker 1", "matchmaker 2": how failure messages name a device.
  static std::string label(Who who);

  // The device's user logs out and in again, as the page does it: close_user_db, then the login
  // sequence of the constructor (token, account database, device, salt; the sync keys the device
  // has are kept, ensure_sync_keys) and polling started again. A backup imported on the device
  // takes its place in this login.
  void log_out_and_in(Who who);

  // Kills the device's process (SIGKILL) and starts it again on its own data folder, logged in and
  // brought up as after any start, with its polling running.
  void kill_and_restart(Who who);
  // The same in two steps, with the device off in between: nothing it would do meanwhile (pull,
  // send, answer the page) happens.
  void switch_off(Who who);
  void switch_on(Who who);

  void start_polling(Who who);
  void stop_polling(Who who);
  // One pull-and-apply pass at once (the page's 立即同步); how many events it applied, -1 when
  // the pass failed.
  std::int64_t sync_now(Who who);
  // get_sync_status of the device's own account.
  nlohmann::json status(Who who);
  // Nothing waits to leave or to be applied: no deferred event, no held one, no undelivered
  // client, no failed event in the last pass.
  static bool quiet(const nlohmann::json& status);

  // Pulls on every device until all are quiet (by `quiet`) and a pull applies nothing, twice in a
  // row; false when that did not happen within `limit`.
  bool settle(std::chrono::milliseconds limit, bool (*quiet)(const nlohmann::json&) = &ServedTeam::quiet);

  // A new client of `owner` added on `on`'s device with the given form fields; its client uid
  // ("" after a failure).
  std::string add_client(Who on, Who owner, const nlohmann::json& form);
  // The client's detail as the page loads it into its edit form (null when the device does not
  // hold it).
  nlohmann::json edit_form(Who on, const std::string& client_uid);
  // The form as the page fills it from that detail: an empty contact field holds ''.
  static nlohmann::json page_form(nlohmann::json detail);
  // Saves `form` (as edit_form gave it, with fields changed) the way the page does; the reply.
  nlohmann::json save(Who on, const nlohmann::json& form);
  // Saves `form` the way the edit page does since it names its edits: beside the values its form
  // was loaded with (`loaded`, as edit_form gave them when the form opened), so that only what
  // differs is written over the record as it is by then; the reply (the save's report).
  nlohmann::json save_edits(Who on, const nlohmann::json& loaded, const nlohmann::json& form);
  // The device's local id of the client, 0 when it has none.
  std::int64_t member_id(Who on, const std::string& client_uid);

  // Every client the device lists, by client uid: get_member_by_id without its local keys.
  std::map<std::string, nlohmann::json> clients(Who on);
  // Every work order the device lists, by "initiator name|target name" (the list shows no
  // cross-device id).
  std::map<std::string, nlohmann::json> work_orders(Who on);
  // The device's local id of the work order of that key, 0 when it has none.
  std::int64_t work_order_id(Who on, const std::string& key);
  // The same on every device, indexed by Who.
  using Reads = std::array<std::map<std::string, nlohmann::json>, 3>;
  Reads read_clients();
  Reads read_work_orders();
  // Every difference between the devices that hold a record (two or more of them), one line per
  // record and field naming what each device read; empty when they agree.
  static std::vector<std::string> differences(const Reads& reads);

  // Sends `event` (its clock as given) from `sender`'s account to `receiver`'s as the sender's
  // device would, sealed with the keys in the sender's credential store, straight to the
  // stand-in: how a test plays a peer that words its events differently.
  void send_as(Who sender, Who receiver, const sync::SyncEvent& event);
  // The unread notifications the device shows its user.
  nlohmann::json notifications(Who on);

  // get_conflict_history of the device (the newest 200), or of one client.
  nlohmann::json conflicts(Who on, std::optional<std::int64_t> member_id = std::nullopt);

 private:
  // The page's login sequence; a first login makes the sync keys, a later one keeps them.
  void bring_up(Who who, bool first_login = true);
  // The cloud address the device is given.
  std::string cloud_url(Who who) const;

  CloudStandIn cloud_;
  CloudTenant tenant_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<FaultProxy> admin_proxy_;
  std::array<std::unique_ptr<ServedDevice>, 3> devices_;
};

}  // namespace corvalen::test
