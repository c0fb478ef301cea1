#include "support/served_team.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/test_support.hpp"
#include "sync/envelope.hpp"
#include "sync/event_upload.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "utils/crypto.hpp"

namespace corvalen::test {
namespace {

constexpr const char* kAdminName = "王主管";
constexpr const char* kFirstName = "李红娘";
constexpr const char* kSecondName = "赵红娘";

// Keys of a client's detail that differ per device by design: the row number, and the digest of
// the contact values as this device sealed them.
constexpr std::array<const char*, 3> kLocalClientKeys{"id", "sensitiveSnapshot", "isMasked"};

// Keys of a work-order entry that each device works out for itself: row numbers, whose list it
// falls into, which side it keeps a copy of, and the free-text termination reason, which stays on
// the device where it was typed (only its code travels).
constexpr std::array<const char*, 11> kLocalWorkOrderKeys{
    "id",           "initiatorId",           "targetId",          "ownerMatchmakerId",   "initiatorMatchmakerId",
    "targetMatchmakerId", "matchmakerName", "historyIncomplete", "peerProfileSide", "peerProfileCapturedAt",
    "peerProfileSnapshot"};

// The list names a work order's clients on every device, from the client's row or from the copy
// of the other side's profile; it shows no cross-device id.
std::string work_order_key(const nlohmann::json& entry) {
  // A name that is not a string, such as null, becomes "?", so a work order with only its
  // initiator named A gets the key "A|?". The key tells work orders apart only while no two of
  // them join the same pair of names.
  auto name = [&](const char* key) { return entry[key].is_string() ? entry[key].get<std::string>() : "?"; };
  return name("initiatorName") + "|" + name("targetName");
}

}  // namespace

ServedTeam::ServedTeam(bool administrator_behind_proxy)
    : tenant_(cloud_.create_tenant(kAdminName, {kFirstName, kSecondName})) {
  // The proxies must exist before the devices, because cloud_url() reads their addresses when each
  // process is launched.
  proxy_ = std::make_unique<FaultProxy>(cloud_.base_url());
  if (administrator_behind_proxy) admin_proxy_ = std::make_unique<FaultProxy>(cloud_.base_url());
  for (Who who : kEveryone) devices_[who] = std::make_unique<ServedDevice>(cloud_url(who));
  for (Who who : kEveryone) bring_up(who);
  // The administrator's device learns its team from the cloud's accepted invitations.
  auto rows = nlohmann::json::array();
  rows.push_back({{"id", id(kFirst)}, {"name", kFirstName}});
  rows.push_back({{"id", id(kSecond)}, {"name", kSecondName}});
  auto restored = device(kAdmin).ipc(
      "ensure_matchmaker_rows", {{"rows", rows}, {"apiBaseUrl", cloud_url(kAdmin)}, {"authToken", account(kAdmin).token}});
  EXPECT_TRUE(restored.is_object()) << restored.dump();
  // Polling waits until every device is registered and has its keys, and the administrator's has
  // its team rows, so no background pull runs on a half-built team.
  for (Who who : kEveryone) start_polling(who);
}

const CloudAccount& ServedTeam::account(Who who) const {
  // Relies on the tenant's staff standing in the order in which the constructor passed their
  // names: kFirst is entry 0, kSecond entry 1.
  return who == kAdmin ? tenant_.admin : tenant_.staff.at(who == kFirst ? 0 : 1);
}

std::string ServedTeam::cloud_url(Who who) const {
  if (who == kFirst) return proxy_->base_url();
  if (who == kAdmin && admin_proxy_) return admin_proxy_->base_url();
  return cloud_.base_url();
}

std::string ServedTeam::label(Who who) {
  switch (who) {
    case kAdmin: return "administrator";
    case kFirst: return "matchmaker 1";
    case kSecond: return "matchmaker 2";
  }
  return "?";
}

// What the page runs after a login. The salt must be there before anything is saved: its reply
// carries the agency's switch for sending contact values readable to the receiver.
void ServedTeam::bring_up(Who who, bool first_login) {
  ServedDevice& d = device(who);
  const CloudAccount& a = account(who);
  const std::string url = cloud_url(who);
  d.ipc("set_auth_token", {{"token", a.token}, {"matcherDbId", a.matcher_db_id}});
  nlohmann::json open = {{"userId", a.matcher_db_id}};
  // Only the two matchmakers name a parent; the administrator's database is opened without one.
  if (who != kAdmin) open["parentMatcherDbId"] = id(kAdmin);
  d.ipc("init_user_db", open);
  auto registered = d.ipc("register_device", {{"apiBaseUrl", url}, {"authToken", a.token}, {"platform", "desktop"}});
  EXPECT_TRUE(registered.is_object()) << label(who) << ": " << registered.dump();
  auto salt = d.ipc("fetch_cloud_salt", {{"apiBaseUrl", url}, {"authToken", a.token}});
  EXPECT_EQ(salt["available"], true) << label(who) << ": " << salt.dump() << " after registering " << registered.dump();
  // Making keys anew belongs to the first login only. After a restart or a new login the device
  // must go on with the keys its folder holds, so ensure_sync_keys runs instead.
  if (first_login) {
    d.ipc("init_sync_keys", {{"matchmakerId", a.matcher_db_id}});
  } else {
    auto keys = d.ipc("ensure_sync_keys", {{"matchmakerId", a.matcher_db_id}});
    EXPECT_TRUE(keys.is_object()) << label(who) << ": " << keys.dump();
  }
}

void ServedTeam::log_out_and_in(Who who) {
  auto closed = device(who).ipc("close_user_db");
  // Null is the reply hoped for here. ipc() also gives null after a refused or unanswered call,
  // but has then already recorded the failure itself.
  EXPECT_TRUE(closed.is_null()) << label(who) << " could not log out: " << closed.dump();
  bring_up(who, /*first_login=*/false);
  start_polling(who);
}

void ServedTeam::kill_and_restart(Who who) {
  device(who).kill_and_restart();
  // The new process has a new port and has not been logged in, so the full sequence runs again;
  // device() hands out the same ServedDevice, whose port has been updated.
  bring_up(who, /*first_login=*/false);
  start_polling(who);
}

void ServedTeam::switch_off(Who who) { device(who).kill(); }

void ServedTeam::switch_on(Who who) {
  device(who).restart();
  bring_up(who, /*first_login=*/false);
  start_polling(who);
}

void ServedTeam::start_polling(Who who) {
  auto reply = device(who).ipc("start_sync_polling", {{"matchmakerId", id(who)}});
  EXPECT_TRUE(reply.is_string()) << label(who) << ": " << reply.dump();
}

void ServedTeam::stop_polling(Who who) {
  auto reply = device(who).ipc("stop_sync_polling");
  EXPECT_EQ(reply, "Sync polling stopped") << label(who);
}

std::int64_t ServedTeam::sync_now(Who who) {
  // try_ipc() keeps an unanswered pull from failing the test by itself, so a pass may be cut off
  // by a proxy fault or a killed process. A refused one is still recorded as a failure there, and
  // its null reply ends as -1.
  auto reply = device(who).try_ipc("trigger_manual_sync", {{"matchmakerId", id(who)}});
  if (!reply || !reply->is_number_integer()) return -1;
  return reply->get<std::int64_t>();
}

nlohmann::json ServedTeam::status(Who who) { return device(who).ipc("get_sync_status", {{"matchmakerId", id(who)}}); }

bool ServedTeam::quiet(const nlohmann::json& status) {
  // A counter that is left out of the status counts as zero. The is_object() test must come first
  // below, since it guards these lookups.
  auto none = [&](const char* key) { return !status.contains(key) || status[key] == 0; };
  return status.is_object() && none("deferredEventsCount") && none("heldEventsCount") &&
         none("deliveryPendingTotal") && none("failedEventsCount");
}

bool ServedTeam::settle(std::chrono::milliseconds limit, bool (*quiet)(const nlohmann::json&)) {
  int calm_rounds = 0;
  return eventually(
      [&] {
        bool calm = true;
        // The call stands left of && on purpose: with `calm` first, one busy device would keep the
        // others from pulling in that round. A failed pull gives -1, which is not calm either.
        for (Who who : kEveryone) calm = sync_now(who) == 0 && calm;
        // Statuses are read after all three pulls, so they include what those pulls left deferred,
        // held or undelivered.
        for (Who who : kEveryone) calm = quiet(status(who)) && calm;
        // One busy round starts the count again: calm, busy, calm, calm counts 1, 0, 1, 2 and ends
        // at the fourth. The second calm round catches an event that reached the cloud after its
        // receiver had pulled in the first.
        calm_rounds = calm ? calm_rounds + 1 : 0;
        return calm_rounds == 2;
      },
      limit);
}

std::string ServedTeam::add_client(Who on, Who owner, const nlohmann::json& form) {
  nlohmann::json data = form;
  data["matchmakerId"] = id(owner);
  auto added = device(on).ipc("add_member", {{"data", data}});
  EXPECT_TRUE(added.is_number_integer()) << label(on) << ": " << added.dump();
  if (!added.is_number_integer()) return "";
  // add_member answers with the local row number only, so the uid that other devices know the
  // client by is read from its detail.
  auto view = device(on).ipc("get_member_by_id", {{"id", added}, {"matchmakerId", id(on)}});
  return view.is_object() ? view.value("clientUid", "") : "";
}

std::int64_t ServedTeam::member_id(Who on, const std::string& client_uid) {
  // Only the first page is searched, so a device must list no more than 500 clients for this
  // lookup and for clients() to see them all.
  auto page = device(on).ipc("get_members", {{"filter", nlohmann::json::object()}, {"page", 1}, {"pageSize", 500},
                                             {"matchmakerId", id(on)}});
  if (!page.is_object() || !page["data"].is_array()) return 0;
  for (const auto& m : page["data"])
    if (m.value("clientUid", "") == client_uid) return m["id"].get<std::int64_t>();
  return 0;
}

nlohmann::json ServedTeam::edit_form(Who on, const std::string& client_uid) {
  const std::int64_t local = member_id(on, client_uid);
  if (local == 0) return nullptr;
  return device(on).ipc("get_member_by_id", {{"id", local}, {"matchmakerId", id(on)}});
}

nlohmann::json ServedTeam::page_form(nlohmann::json detail) {
  for (const char* key : {"wechat", "qq", "otherSocialMedia"}) {
    if (!detail.contains(key) || detail[key].is_null()) detail[key] = "";
  }
  return detail;
}

nlohmann::json ServedTeam::save(Who on, const nlohmann::json& form) {
  nlohmann::json data = form;
  // Taken out before the loop below erases it: the snapshot travels as an argument of its own,
  // beside the data and not within it.
  const nlohmann::json snapshot = data["sensitiveSnapshot"];
  for (const char* key : {"id", "sensitiveSnapshot", "isMasked", "_source"}) data.erase(key);
  return device(on).ipc("update_member", {{"id", form["id"]}, {"data", data}, {"sensitiveSnapshot", snapshot}});
}

nlohmann::json ServedTeam::save_edits(Who on, const nlohmann::json& loaded, const nlohmann::json& form) {
  auto without_local_keys = [](nlohmann::json record) {
    for (const char* key : {"id", "sensitiveSnapshot", "isMasked", "_source"}) record.erase(key);
    return record;
  };
  // Both records go over whole and the device compares them. If `loaded` has city A and `form` has
  // city B with all else equal, city is the one edit. The snapshot comes from `loaded`, as it
  // describes the contact values the form was opened with.
  return device(on).ipc("update_member", {{"id", form["id"]},
                                          {"data", without_local_keys(form)},
                                          {"loadedData", without_local_keys(loaded)},
                                          {"sensitiveSnapshot", loaded["sensitiveSnapshot"]}});
}

std::map<std::string, nlohmann::json> ServedTeam::clients(Who on) {
  std::map<std::string, nlohmann::json> out;
  auto page = device(on).ipc("get_members", {{"filter", nlohmann::json::object()}, {"page", 1}, {"pageSize", 500},
                                             {"matchmakerId", id(on)}});
  if (!page.is_object() || !page["data"].is_array()) {
    ADD_FAILURE() << label(on) << " lists no clients: " << page.dump();
    return out;
  }
  for (const auto& m : page["data"]) {
    auto view = device(on).ipc("get_member_by_id", {{"id", m["id"]}, {"matchmakerId", id(on)}});
    // A listed client whose detail cannot be read is left out of the result, so differences()
    // treats this device as not holding it.
    if (!view.is_object()) continue;
    for (const char* key : kLocalClientKeys) view.erase(key);
    // A field without a value reads the same to the page whether its key is there or not.
    for (auto it = view.begin(); it != view.end();) it = it->is_null() ? view.erase(it) : std::next(it);
    const std::string uid = view.value("clientUid", "");
    out[uid] = std::move(view);
  }
  return out;
}

std::map<std::string, nlohmann::json> ServedTeam::work_orders(Who on) {
  std::map<std::string, nlohmann::json> out;
  auto list = device(on).ipc("get_work_orders");
  if (!list.is_array()) {
    ADD_FAILURE() << label(on) << " lists no work orders: " << list.dump();
    return out;
  }
  // Each entry is copied because the local keys are erased from it; its "id" is needed first, to
  // fetch the progress records.
  for (auto entry : list) {
    auto records = device(on).ipc("get_match_progress_records", {{"workOrderId", entry["id"]}});
    nlohmann::json history = nlohmann::json::array();
    for (auto record : records.is_array() ? records : nlohmann::json::array()) {
      record.erase("id");
      record.erase("matchWorkOrderId");
      history.push_back(std::move(record));
    }
    // Devices may list the same records in a different order, and JSON arrays compare element by
    // element. Sorting after the local ids are gone gives equal histories the same order.
    std::sort(history.begin(), history.end());
    for (const char* key : kLocalWorkOrderKeys) entry.erase(key);
    entry.erase("terminationReason");
    entry["progressRecords"] = std::move(history);
    // The key is built before the entry is moved away, and from the two client names, which must
    // therefore stay out of kLocalWorkOrderKeys.
    const std::string key = work_order_key(entry);
    out[key] = std::move(entry);
  }
  return out;
}

ServedTeam::Reads ServedTeam::read_clients() {
  Reads reads;
  for (Who who : kEveryone) reads[who] = clients(who);
  return reads;
}

ServedTeam::Reads ServedTeam::read_work_orders() {
  Reads reads;
  for (Who who : kEveryone) reads[who] = work_orders(who);
  return reads;
}

std::vector<std::string> ServedTeam::differences(const Reads& reads) {
  std::set<std::string> keys;
  for (const auto& r : reads)
    for (const auto& [key, value] : r) keys.insert(key);
  const nlohmann::json absent = "<absent>";
  std::vector<std::string> out;
  for (const auto& key : keys) {
    std::vector<Who> holders;
    for (Who who : kEveryone)
      if (reads[who].contains(key)) holders.push_back(who);
    // A record on a single device has nothing to be compared with. A test that expects a record to
    // have arrived must check for it separately, as its absence is no difference here.
    if (holders.size() < 2) continue;
    std::set<std::string> fields;
    for (Who who : holders)
      for (const auto& [field, value] : reads[who].at(key).items()) fields.insert(field);
    for (const auto& field : fields) {
      // Returns a reference to avoid copying; `absent` is declared outside the loops so that it
      // outlives every use. A field that one holder lacks is shown as "<absent>" and differs from
      // any other value.
      auto value_on = [&](Who who) -> const nlohmann::json& {
        const nlohmann::json& record = reads[who].at(key);
        return record.contains(field) ? record[field] : absent;
      };
      std::string line = key + " " + field + ":";
      bool differ = false;
      for (Who who : holders) {
        // Comparing with the first holder is enough: if all equal it, they equal one another. The
        // line collects every holder's value in any case, so a difference on the last device still
        // shows the earlier ones.
        differ = differ || value_on(who) != value_on(holders.front());
        line += " " + label(who) + "=" + value_on(who).dump();
      }
      if (differ) out.push_back(std::move(line));
    }
  }
  return out;
}

std::int64_t ServedTeam::work_order_id(Who on, const std::string& key) {
  auto list = device(on).ipc("get_work_orders");
  for (const auto& entry : list.is_array() ? list : nlohmann::json::array()) {
    if (work_order_key(entry) == key)
      return entry["id"].get<std::int64_t>();
  }
  return 0;
}

void ServedTeam::send_as(Who sender, Who receiver, const sync::SyncEvent& event) {
  // The sync functions run in the test process, so the sender's folders, store kind, token and
  // cloud address are set in this process's environment, under the same names start() gives a
  // device. The environment is shared by the whole process, so no other thread may depend on it
  // meanwhile.
  const std::filesystem::path home = device(sender).home();
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv store("CORVALEN_CREDENTIAL_STORE", std::string("file"));
  ScopedEnv token("SYNC_JWT_TOKEN", account(sender).token);
  ScopedEnv cloud("CLOUD_PROXY_URL", cloud_.base_url());
  auto plaintext = sync::serialize_sync_event(event);
  ASSERT_TRUE(plaintext) << plaintext.error();
  auto keys = sync::fetch_receiver_public_keys(id(receiver));
  ASSERT_TRUE(keys) << keys.error();
  auto own = sync::load_private_key("ephemeral", id(sender));
  auto identity = sync::load_private_key("identity", id(sender));
  // Two levels are checked for each key: the load itself may fail, or succeed and find no key.
  // Either ends the function here, before anything is uploaded.
  ASSERT_TRUE(own && *own && identity && *identity) << label(sender) << "'s keys are not in its store";
  auto sealed = sync::seal_payload(*plaintext, (*own)->view(), keys->ephemeral_public_key, (*identity)->view());
  ASSERT_TRUE(sealed) << sealed.error();
  auto envelope = sync::make_envelope(event.event_id, id(sender), id(receiver), *sealed);
  // The envelope carries payload and signature as hex text, while the upload takes the raw bytes.
  auto blob = crypto::hex_decode(envelope.encrypted_payload);
  auto signature = crypto::hex_decode(envelope.signature);
  ASSERT_TRUE(blob && signature);
  auto uploaded = sync::upload_encrypted_event(envelope.event_id, envelope.sender_id, envelope.receiver_id, *blob,
                                               *signature, 3);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
}

nlohmann::json ServedTeam::notifications(Who on) {
  return device(on).ipc("get_unread_notifications", {{"matchmakerId", id(on)}});
}

nlohmann::json ServedTeam::conflicts(Who on, std::optional<std::int64_t> member_id) {
  // Without a member id the history covers the whole device; the id is the local one from
  // member_id(), not the client uid.
  nlohmann::json args = {{"limit", 200}};
  if (member_id) args["memberId"] = *member_id;
  return device(on).ipc("get_conflict_history", args);
}

}  // namespace corvalen::test
