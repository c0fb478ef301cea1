// Security-event reports travel in the background and only log how they went.
#include <gtest/gtest.h>

#include "commands/security_report.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "utils/log.hpp"

namespace corvalen::test {
namespace {

TEST(SecurityReport, ReachesTheCloudAndOnlyLogsItsFailures) {
  CloudStandIn cloud;
  auto tenant = cloud.create_tenant("王老板");
  report_security_event(cloud.base_url() + "/", tenant.admin.token, "salt.fetch", {{"revoked", false}});
  // The assertion keeps the [0] below from reading an empty list when nothing arrived in time.
  ASSERT_TRUE(eventually([&] { return cloud.security_events().size() == 1; }));
  auto event = cloud.security_events()[0];
  EXPECT_EQ(event["event_type"], "salt.fetch");
  EXPECT_EQ(event["event_data"], (nlohmann::json{{"revoked", false}}));
  EXPECT_EQ(event["account_id"], tenant.admin.matcher_db_id);

  // The capture has to exist before the failing report goes out, since its log line can come at
  // any moment after the call.
  log::Capture capture;
  cloud.fault("/api/v1/security/events", 500, "busy", 1);
  report_security_event(cloud.base_url(), tenant.admin.token, "salt.fetch.failure", {{"error", "x"}});
  EXPECT_TRUE(eventually([&] {
    return capture.contains("[security_report] 上报失败(HTTP 500): event=salt.fetch.failure, body=busy");
  }));
  cloud.stop();
  report_security_event(cloud.base_url(), tenant.admin.token, "salt.fetch", nullptr);
  EXPECT_TRUE(eventually([&] {
    return capture.contains("[security_report] 上报请求失败: event=salt.fetch, error=Couldn't connect to server");
  }));
}

}  // namespace
}  // namespace corvalen::test
