// The contact values of a client reach the colleague's device: two `corvalen --serve` devices of one
// agency (the administrator's and a staff member's, each with its own data folder and keys) logged
// in as the page does, a client with a phone saved on one side, then a manual sync round on the
// other through the stand-in's relay and the real appliers. With the agency's switch
// "sensitive_plaintext_v2" on (how `tenant create` makes an agency) the phone is readable on the
// receiving device, after a sync and after a transfer; with it off the receiver keeps the values as
// the sender sealed them, unreadable there. Concurrent saves of different fields on the two devices
// both survive on both, and a new phone is not taken back by the other side's next save.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/served_device.hpp"

namespace corvalen::test {
namespace {

constexpr const char* kStaffPhone = "13600000077";
constexpr const char* kAdminPhone = "13700000088";

struct Agency {
  explicit Agency(bool plaintext_v2)
      : tenant(cloud.create_tenant("王主管", {"李红娘"}, std::nullopt, plaintext_v2)), admin(cloud), staff(cloud) {
    bring_up(admin, tenant.admin, std::nullopt);
    bring_up(staff, tenant.staff.at(0), tenant.admin.matcher_db_id);
    // The administrator's device learns its team rows from the cloud's accepted invitations.
    auto restored = admin.ipc("ensure_matchmaker_rows",
                              {{"rows", {{{"id", staff_id()}, {"name", "李红娘"}}}},
                               {"apiBaseUrl", cloud.base_url()},
                               {"authToken", tenant.admin.token}});
    EXPECT_TRUE(restored.is_object()) << restored.dump();
  }

  // What the page runs after a login: the token, the account database, the device's registration,
  // the cloud salt (whose reply carries the agency's switch) and the sync keys. Without the
  // registration the salt request is refused, the device never learns the switch and sends the
  // values sealed as stored, so the salt must be there before anything is saved.
  void bring_up(ServedDevice& device, const CloudAccount& account, std::optional<std::int64_t> parent) {
    device.ipc("set_auth_token", {{"token", account.token}, {"matcherDbId", account.matcher_db_id}});
    nlohmann::json open = {{"userId", account.matcher_db_id}};
    if (parent) open["parentMatcherDbId"] = *parent;
    device.ipc("init_user_db", open);
    auto registered = device.ipc("register_device", {{"apiBaseUrl", cloud.base_url()}, {"authToken", account.token},
                                                     {"platform", "desktop"}});
    EXPECT_TRUE(registered.is_object()) << registered.dump();
    auto salt = device.ipc("fetch_cloud_salt", {{"apiBaseUrl", cloud.base_url()}, {"authToken", account.token}});
    EXPECT_EQ(salt["available"], true) << salt.dump();
    device.ipc("init_sync_keys", {{"matchmakerId", account.matcher_db_id}});
  }

  std::int64_t admin_id() const { return tenant.admin.matcher_db_id; }
  std::int64_t staff_id() const { return tenant.staff.at(0).matcher_db_id; }

  std::int64_t add_client(ServedDevice& device, std::int64_t owner, const std::string& name, const char* phone) {
    auto id = device.ipc("add_member", {{"data",
                                         {{"matchmakerId", owner},
                                          {"name", name},
                                          {"gender", "female"},
                                          {"birthDate", "1994-08-08"},
                                          {"phone", phone}}}});
    EXPECT_TRUE(id.is_number_integer()) << id.dump();
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
  }

  // Manual rounds on `device` until the client named `name` is there; its record as
  // get_member_by_id answers it (null when it never arrived).
  nlohmann::json receive(ServedDevice& device, std::int64_t me, const std::string& name) {
    nlohmann::json record;
    const bool arrived = eventually(
        [&] {
          device.ipc("trigger_manual_sync", {{"matchmakerId", me}});
          auto found = device.ipc("get_members", {{"filter", {{"keyword", name}}}, {"page", 1}, {"pageSize", 5},
                                                  {"matchmakerId", me}});
          if (!found.is_object() || !found["data"].is_array()) return false;
          for (const auto& m : found["data"]) {
            if (m["name"] != name) continue;
            record = device.ipc("get_member_by_id", {{"id", m["id"]}, {"matchmakerId", me}});
            return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    if (!arrived) ADD_FAILURE() << name << " never reached the device";
    return arrived ? record : nullptr;
  }

  nlohmann::json view(ServedDevice& device, std::int64_t me, std::int64_t id) {
    return device.ipc("get_member_by_id", {{"id", id}, {"matchmakerId", me}});
  }
  // Saves the client as the page does: the detail it shows, changed by `change`, with its snapshot.
  void edit(ServedDevice& device, std::int64_t me, std::int64_t id, const nlohmann::json& change) {
    nlohmann::json data = view(device, me, id);
    const nlohmann::json snapshot = data["sensitiveSnapshot"];
    data.update(change);
    auto saved = device.ipc("update_member", {{"id", id}, {"data", data}, {"sensitiveSnapshot", snapshot}});
    EXPECT_TRUE(saved.is_null()) << saved.dump();
  }
  // Manual rounds on both devices until `done` holds (false when it never did).
  template <typename F>
  bool sync_until(F&& done) {
    return eventually(
        [&] {
          admin.ipc("trigger_manual_sync", {{"matchmakerId", admin_id()}});
          staff.ipc("trigger_manual_sync", {{"matchmakerId", staff_id()}});
          return done();
        },
        std::chrono::seconds(30));
  }

  CloudStandIn cloud;
  CloudTenant tenant;
  ServedDevice admin;
  ServedDevice staff;
};

TEST(ContactsAcrossDevices, ThePhoneIsReadableOnTheColleaguesDeviceAfterSyncAndAfterTransfer) {
  Agency agency(true);

  // Up: the staff member's client on the administrator's device.
  agency.add_client(agency.staff, agency.staff_id(), "林小雨", kStaffPhone);
  auto up = agency.receive(agency.admin, agency.admin_id(), "林小雨");
  ASSERT_TRUE(up.is_object()) << up.dump();
  EXPECT_EQ(up["phone"], kStaffPhone) << up.dump();
  EXPECT_EQ(up["matchmakerId"], agency.staff_id());

  // Down: a client of the administrator's, transferred to the staff member.
  auto own = agency.add_client(agency.admin, agency.admin_id(), "周若兰", kAdminPhone);
  auto report = agency.admin.ipc("batch_transfer_clients",
                                 {{"clientIds", {own}}, {"targetMatchmakerId", agency.staff_id()},
                                  {"operatorName", "王主管"}});
  ASSERT_TRUE(report.is_array() && report.size() == 1) << report.dump();
  EXPECT_EQ(report[0]["state"], "delivered") << report.dump();
  auto down = agency.receive(agency.staff, agency.staff_id(), "周若兰");
  ASSERT_TRUE(down.is_object()) << down.dump();
  EXPECT_EQ(down["phone"], kAdminPhone) << down.dump();
  EXPECT_EQ(down["matchmakerId"], agency.staff_id());
  // And the administrator still reads the number of the client it gave away.
  auto kept = agency.admin.ipc("get_member_by_id", {{"id", own}, {"matchmakerId", agency.admin_id()}});
  EXPECT_EQ(kept["phone"], kAdminPhone) << kept.dump();
}

TEST(ContactsAcrossDevices, WithTheSwitchOffTheValuesStaySealedForTheSendersDevice) {
  Agency agency(false);
  agency.add_client(agency.staff, agency.staff_id(), "林小雨", kStaffPhone);
  auto up = agency.receive(agency.admin, agency.admin_id(), "林小雨");
  ASSERT_TRUE(up.is_object()) << up.dump();
  // What the page shows as "读取失败：请在录入它的设备上修复".
  EXPECT_EQ(up["phone"], "«unreadable»") << up.dump();
}

TEST(ContactsAcrossDevices, ConcurrentEditsOfDifferentFieldsAndANewPhoneEndTheSameOnBothDevices) {
  Agency agency(true);
  const auto on_staff = agency.add_client(agency.staff, agency.staff_id(), "林小雨", kStaffPhone);
  auto up = agency.receive(agency.admin, agency.admin_id(), "林小雨");
  ASSERT_TRUE(up.is_object()) << up.dump();
  const std::int64_t on_admin = up["id"].get<std::int64_t>();

  // Each side saves what it shows, before it has seen the other's save: the administrator the
  // note and the status, the owner the occupation and a new phone.
  agency.edit(agency.admin, agency.admin_id(), on_admin, {{"matchmakerNote", "家长已沟通"}, {"status", "暂停"}});
  agency.edit(agency.staff, agency.staff_id(), on_staff, {{"occupation", "律师"}, {"phone", "13900000002"}});

  auto all_four = [](const nlohmann::json& m) {
    return m.is_object() && m["matchmakerNote"] == "家长已沟通" && m["status"] == "暂停" && m["occupation"] == "律师" &&
           m["phone"] == "13900000002";
  };
  EXPECT_TRUE(agency.sync_until([&] {
    return all_four(agency.view(agency.admin, agency.admin_id(), on_admin)) &&
           all_four(agency.view(agency.staff, agency.staff_id(), on_staff));
  })) << agency.view(agency.admin, agency.admin_id(), on_admin).dump() << "\n"
      << agency.view(agency.staff, agency.staff_id(), on_staff).dump();

  // The administrator's next save of the note does not bring the old phone back to the owner.
  agency.edit(agency.admin, agency.admin_id(), on_admin, {{"matchmakerNote", "改期到周六"}});
  EXPECT_TRUE(agency.sync_until([&] {
    return agency.view(agency.staff, agency.staff_id(), on_staff)["matchmakerNote"] == "改期到周六";
  }));
  auto owner_view = agency.view(agency.staff, agency.staff_id(), on_staff);
  EXPECT_EQ(owner_view["phone"], "13900000002") << owner_view.dump();
  EXPECT_EQ(owner_view["occupation"], "律师");
  // Different fields: nothing was lost, so neither side has a conflict to show.
  EXPECT_EQ(agency.admin.ipc("get_conflict_history"), nlohmann::json::array());
  EXPECT_EQ(agency.staff.ipc("get_conflict_history"), nlohmann::json::array());
}

}  // namespace
}  // namespace corvalen::test
