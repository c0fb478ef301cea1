// The stand-in's version service and the page's reporting paths, as the page calls them.
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cloud_stand_in.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;

class CloudReportingPaths : public ::testing::Test {
 protected:
  // Takes the full value of the Authorization header, not just a token, because the crash path
  // expects the token without "Bearer ". An empty string sends no such header.
  http::Response send(const std::string& method, const std::string& path, const std::string& authorization,
                      const json& body = nullptr) {
    http::Client client;
    http::Headers headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = client.send({method, cloud.base_url() + path, headers, body.is_null() ? "" : body.dump()});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  json received() { return json::parse(cloud.cli({"telemetry"})); }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  std::string bearer = "Bearer " + tenant.admin.token;
  TempDir dir;
};

TEST_F(CloudReportingPaths, TheCheckOffersOnlyANewerReleaseAndNeedsALogin) {
  EXPECT_EQ(send("GET", "/api/v1/system/app-versions/check?current_version=0.9.0", "").status, 401);
  // Nothing has been released yet, so the answer is a normal 200 without an offer, not an error.
  auto none = send("GET", "/api/v1/system/app-versions/check?current_version=0.9.0&user_id=u", bearer);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body)["updateAvailable"], false);

  auto file = dir.path() / "corvalen";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // release command reads the file.
  std::ofstream(file) << "program";
  cloud.cli({"release", "--version", "0.10.0", "--file", file.string(), "--notes", "新功能"});
  // Versions must be compared number by number: 10 is greater than 9, whereas compared as text
  // "0.10.0" would sort before "0.9.0" and no update would be offered.
  auto offered = json::parse(send("GET", "/api/v1/system/app-versions/check?current_version=0.9.0", bearer).body);
  EXPECT_EQ(offered, (json{{"updateAvailable", true}, {"version", "0.10.0"}, {"releaseNotes", "新功能"}}));
  EXPECT_EQ(json::parse(send("GET", "/api/v1/system/app-versions/check?current_version=0.10.0", bearer).body)
                ["updateAvailable"],
            false);

  // The manifest and the package need no token.
  auto manifest = send("GET", "/api/v1/system/app-versions/update.json?current_version=0.9.0&target=linux&arch=x86_64", "");
  ASSERT_EQ(manifest.status, 200);
  // The manifest holds an absolute address, while send puts the base address in front of its path,
  // so that part is cut off first.
  auto package = send("GET", json::parse(manifest.body)["url"].get<std::string>().substr(cloud.base_url().size()), "");
  EXPECT_EQ(package.body, "program");
  EXPECT_EQ(send("GET", "/api/v1/system/app-versions/update.json?current_version=0.10.0", "").status, 204);
}

TEST_F(CloudReportingPaths, ReportsAreStoredAsReceivedAndCrashRecordsTakeTheSdksToken) {
  auto error = send("POST", "/api/v1/telemetry/errors", bearer,
                    {{"error_name", "TypeError"}, {"version", "0.9.0"}, {"os_info", "UA"}});
  EXPECT_EQ(json::parse(error.body), (json{{"accepted", true}}));
  // A report without error_name is answered with accepted false, and the count at the end shows
  // that it is not stored.
  EXPECT_EQ(json::parse(send("POST", "/api/v1/telemetry/errors", bearer, {{"version", "0.9.0"}}).body)["accepted"], false);

  auto events = send("POST", "/api/v1/telemetry/events", bearer,
                     {{"events", json::array({{{"event_type", "page.view"}, {"event_data", {{"page", "Settings"}}}}})}});
  EXPECT_EQ(json::parse(events.body)["count"], 1);
  // The entry is a number instead of an object, which refuses the request with 400.
  EXPECT_EQ(send("POST", "/api/v1/telemetry/events", bearer, {{"events", json::array({1})}}).status, 400);

  // The authentication service's SDK sends the bare token.
  auto crash = send("POST", "/pb/api/collections/crash_reports/records", tenant.admin.token,
                    {{"matchmaker_id", "1"}, {"stack_trace", "at x"}});
  ASSERT_EQ(crash.status, 200) << crash.body;
  EXPECT_EQ(json::parse(crash.body)["collectionName"], "crash_reports");
  EXPECT_EQ(send("POST", "/pb/api/collections/crash_reports/records", "forged", {{"stack_trace", "x"}}).status, 401);
  EXPECT_EQ(send("POST", "/api/v1/system/ping", "", {{"app_version", "0.9.0"}}).status, 401);

  auto all = received();
  // Seven reports were posted and four of them refused, which leaves three, listed in the order
  // they were sent.
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(all[0]["kind"], "error");
  EXPECT_EQ(all[1]["kind"], "event");
  EXPECT_EQ(all[1]["body"]["event_data"]["page"], "Settings");
  EXPECT_EQ(all[2]["kind"], "crash_report");
  // The record carries the account whose token sent it, as a number, although the body gave a
  // matchmaker_id of "1" as text.
  EXPECT_EQ(all[2]["account"], tenant.admin.matcher_db_id);
}

}  // namespace
}  // namespace corvalen::test
