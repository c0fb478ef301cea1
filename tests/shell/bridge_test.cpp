#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <thread>

#include "bridge/http_bridge.hpp"
#include "commands/dispatcher.hpp"
#include "support/ipc.hpp"

namespace corvalen::bridge {
namespace {

using nlohmann::json;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.add("get_member_by_id", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
      auto id = call.args.required<std::int64_t>("memberId");
      if (id < 0) return std::unexpected(json(AppError::database("bad id").to_json()));
      if (id == 0) return std::unexpected(json("客户不存在"));
      // A record whose members are not in byte order: the page must see them as declared.
      nlohmann::ordered_json record;
      record["name"] = "张三";
      record["id"] = id;
      return record;
    });
    BridgeOptions o;
    o.token = "t0ken";
    o.max_body_bytes = 1024 * 1024;
    o.catalogue = &catalogue;
    bridge = std::make_unique<HttpBridge>(app, o);
    ASSERT_TRUE(bridge->start());
    client = std::make_unique<httplib::Client>("127.0.0.1", bridge->port());
    client->set_read_timeout(5, 0);
  }

  httplib::Result post(const std::string& cmd, const std::string& body,
                       httplib::Headers headers = {{"Authorization", "Bearer t0ken"}}) {
    return client->Post(("/ipc/" + cmd).c_str(), headers, body, "application/json");
  }

  Catalogue catalogue;
  test::TestApp app;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(BridgeTest, RepliesWithResultRejectionOrNotFound) {
  auto ok = post("get_member_by_id", R"({"memberId": 7})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"name":"张三","id":7})");

  auto text = post("get_member_by_id", R"({"memberId": 0})");
  EXPECT_EQ(text->status, 400);
  EXPECT_EQ(json::parse(text->body), json("客户不存在"));

  auto obj = post("get_member_by_id", R"({"memberId": -1})");
  EXPECT_EQ(obj->status, 400);
  EXPECT_EQ(json::parse(obj->body)["error"], "DATABASE_ERROR");

  auto missing = post("get_member_by_id", "");  // an empty body is {}
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(json::parse(missing->body).get<std::string>().find("missing required key memberId"), std::string::npos);

  auto unknown = post("get_members", "{}");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body), json("Command get_members not found"));
}

TEST_F(BridgeTest, RefusesWithoutTheTokenOrWithAForeignHost) {
  auto none = post("get_member_by_id", R"({"memberId": 1})", {});
  EXPECT_EQ(none->status, 401);
  auto wrong = post("get_member_by_id", R"({"memberId": 1})", {{"Authorization", "Bearer t0kem"}});
  EXPECT_EQ(wrong->status, 401);
  auto host = post("get_member_by_id", R"({"memberId": 1})",
                   {{"Authorization", "Bearer t0ken"}, {"Host", "evil.example:80"}});
  EXPECT_EQ(host->status, 403);
  auto origin = post("get_member_by_id", R"({"memberId": 1})",
                     {{"Authorization", "Bearer t0ken"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(origin->status, 403);
  auto events = client->Get("/events?token=nope");
  EXPECT_EQ(events->status, 401);
}

TEST_F(BridgeTest, BadBodiesGetClearErrors) {
  auto malformed = post("get_member_by_id", "{not json");
  EXPECT_EQ(malformed->status, 400);
  EXPECT_TRUE(json::parse(malformed->body).is_string());
  auto array = post("get_member_by_id", "[1,2]");
  EXPECT_EQ(array->status, 400);
  auto huge = post("get_member_by_id", std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  // The server is still fine afterwards.
  EXPECT_EQ(post("get_member_by_id", R"({"memberId": 2})")->status, 200);
}

TEST_F(BridgeTest, StreamsEmittedEventsToSubscribers) {
  std::string received;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(5, 0);
    c.Get("/events?token=t0ken", [&](const char* data, size_t len) {
      received.append(data, len);
      return received.find("\n\n") == std::string::npos;
    });
  });
  // Emit until the subscriber has registered and received it.
  for (int i = 0; i < 50 && received.empty(); ++i) {
    app.emit("sync-events-applied", json{{"count", 2}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reader.join();
  EXPECT_NE(received.find("event: sync-events-applied\ndata: {\"count\":2}\n\n"), std::string::npos) << received;
}

TEST_F(BridgeTest, ServesThePageWithoutAToken) {
  auto r = client->Get("/clients/3");
  ASSERT_TRUE(r);
  // The build may or may not embed the front end; either way the answer is the index or its absence.
  if (r->status == 200) {
    EXPECT_TRUE(r->has_header("Content-Security-Policy"));
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
  } else {
    EXPECT_EQ(r->status, 404);
  }
}

}  // namespace
}  // namespace corvalen::bridge
