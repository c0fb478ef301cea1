#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <regex>
#include <thread>

#include "bridge/http_bridge.hpp"
#include "bridge/local_files.hpp"
#include "bridge/request_head.hpp"
#include "commands/files/local_files.hpp"
#include "platform/paths.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"
#include "commands/dispatcher.hpp"
#include "support/ipc.hpp"
#include "support/isolated_home.hpp"
#include "support/kept_alive.hpp"
#include "support/raw_client.hpp"

namespace corvalen::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::RawClient;

// The resident set of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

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
    // Reads one record argument and hands it back, as the commands with record arguments read theirs.
    catalogue.add("upload_attachment", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
      return call.args.required<nlohmann::json>("params");
    });
    start_bridge(BridgeOptions{}.idle);
  }

  // (Re)starts the bridge with the given silence allowed before a request.
  void start_bridge(std::chrono::milliseconds idle) {
    if (bridge) bridge->stop();
    BridgeOptions o;
    o.token = "t0ken";
    o.max_body_bytes = 1024 * 1024;
    o.idle = idle;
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

// httplib writes a reply's head and body apart; sent as they come, the body would wait for the
// client's delayed acknowledgement on every request of a kept-alive connection.
TEST_F(BridgeTest, KeptAliveRequestsAreAnsweredAtOnceEachReplyInOnePiece) {
  const std::string body = R"({"memberId": 7})";
  const std::string request = fmt::format(
      "POST /ipc/get_member_by_id HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer t0ken\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      bridge->port(), body.size(), body);
  auto exchanges = test::kept_alive_exchanges(bridge->port(), request, 12);
  ASSERT_EQ(exchanges.size(), 12u);
  for (const auto& e : exchanges) {
    EXPECT_TRUE(e.reply.starts_with("HTTP/1.1 200 ")) << e.reply;
    EXPECT_EQ(e.first_read, e.reply) << "the reply came in pieces";
    EXPECT_TRUE(e.reply.ends_with(R"({"name":"张三","id":7})")) << e.reply;
  }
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
  auto twice = client->Get("/events?token=t0ken&token=nope");
  EXPECT_EQ(twice->status, 401);
  // The token in the address counts only for the event stream, which cannot send headers.
  auto query = client->Post("/ipc/get_member_by_id?token=t0ken", R"({"memberId": 1})", "application/json");
  EXPECT_EQ(query->status, 401);
}

TEST_F(BridgeTest, AMemberGivenTwiceInAnArgumentIsRefusedByTheArgumentReader) {
  struct Case {
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {R"({"params": {"entityType": "member", "entityId": 1, "entityType": "work_order"}})",
       "invalid args `params` for command `upload_attachment`: duplicate field `entityType`"},
      {R"({"params": {"entityType": "member", "extra": {"items": [{"k": 1}, {"k": 2, "k": 3}]}}})",
       "invalid args `params` for command `upload_attachment`: duplicate field `k`"},
      {R"({"params": {"entityType": "member"}, "params": {"entityType": "work_order"}})",
       "invalid args `params` for command `upload_attachment`: duplicate field `params`"},
  };
  for (const auto& c : cases) {
    auto r = post("upload_attachment", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(json::parse(r->body), json(c.cause)) << c.body;
  }
  // A repeated member in a key no parameter reads is ignored with the key.
  auto unread = post("get_member_by_id", R"({"memberId": 7, "extra": {"a": 1, "a": 2}})");
  EXPECT_EQ(unread->status, 200);
}

TEST_F(BridgeTest, ABadHeadIsRefusedAtOnce) {
  const std::string line = "POST /ipc/get_member_by_id HTTP/1.1\r\nAuthorization: Bearer t0ken\r\n";
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge->port());
  struct Case {
    std::string head;
    std::string status_line;
    std::string message;
  };
  const Case cases[] = {
      {host + "Content-Length: -1\r\n", "HTTP/1.1 400 ", "malformed Content-Length header"},
      {host + "Content-Length: 99999999999999999999\r\n", "HTTP/1.1 400 ", "malformed Content-Length header"},
      {host + "Content-Length: 12abc\r\n", "HTTP/1.1 400 ", "malformed Content-Length header"},
      {host + "Content-Length:\r\n", "HTTP/1.1 400 ", "malformed Content-Length header"},
      {host + "Content-Length: 1000000000000\r\n", "HTTP/1.1 413 ", "request body too large"},
      {host + "Content-Length: 2\r\ncontent-length: 15\r\n", "HTTP/1.1 400 ", "repeated Content-Length header"},
      {host + "Host: evil.example\r\nContent-Length: 2\r\n", "HTTP/1.1 400 ", "repeated Host header"},
      // The first Authorization is the right one: a second must not ride along with it.
      {host + "authorization: Bearer other\r\nContent-Length: 2\r\n", "HTTP/1.1 400 ", "repeated Authorization header"},
      {host + fmt::format("Origin: http://127.0.0.1:{}\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n",
                          bridge->port()),
       "HTTP/1.1 400 ", "repeated Origin header"},
      {host + "Content-Length: 2\nContent-Length: 15\r\n", "HTTP/1.1 400 ", "malformed request head"},
      {host + "Transfer-Encoding: chunked\r\n", "HTTP/1.1 411 ", "a request body needs a Content-Length header"},
  };
  for (const auto& c : cases) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    // No body follows: the answer must not wait for one.
    ASSERT_TRUE(raw.send(line + c.head + "\r\n"));
    std::string reply = raw.read_until_closed(3s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.head << " -> " << reply;
    EXPECT_NE(reply.find(json(c.message).dump()), std::string::npos) << c.head << " -> " << reply;
  }
}

TEST_F(BridgeTest, SlowAndSilentClientsAreCutOffWithoutHoldingUpOthers) {
  std::vector<std::unique_ptr<RawClient>> silent, trickling;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(bridge->port()));
  for (int i = 0; i < 120; ++i) {
    trickling.push_back(std::make_unique<RawClient>(bridge->port()));
    trickling.back()->send("POST /ipc/get_member_by_id HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : trickling) c->send("a");
      ++rounds;
      std::this_thread::sleep_for(250ms);
    }
  });

  // A fresh client is answered while all of them are open.
  httplib::Client fresh("127.0.0.1", bridge->port());
  fresh.set_connection_timeout(3, 0);
  fresh.set_read_timeout(3, 0);
  auto r = fresh.Post("/ipc/get_member_by_id", {{"Authorization", "Bearer t0ken"}}, R"({"memberId": 3})",
                      "application/json");
  EXPECT_TRUE(r && r->status == 200) << "no answer while slow clients are connected: " << httplib::to_string(r.error());

  // The trickle does not buy time: every slow connection is closed before 80 rounds of bytes.
  auto all_closed = [&] {
    for (auto& c : trickling) {
      if (!c->closed_by_server()) return false;
    }
    for (auto& c : silent) {
      if (!c->closed_by_server()) return false;
    }
    return true;
  };
  test::eventually([&] { return all_closed() || rounds >= 80; }, 120s);
  stop = true;
  trickle.join();
  EXPECT_TRUE(all_closed()) << "slow connections still open after " << rounds << " rounds of one byte";
}

// The head alone decides: a request without the token is answered before its body is sent, so a
// client without it cannot make the bridge wait for a body.
TEST_F(BridgeTest, AHeadWithoutTheTokenIsAnsweredBeforeItsBody) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge->port());
  struct Case {
    std::string head;
    std::string status_line;
  };
  const Case cases[] = {
      {"POST /ipc/get_member_by_id HTTP/1.1\r\n" + host, "HTTP/1.1 401 "},
      {"POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "Authorization: Bearer t0kem\r\n", "HTTP/1.1 401 "},
      {"POST /upload-file?extension=jpg HTTP/1.1\r\n" + host, "HTTP/1.1 401 "},
      // A path no handler takes, or a GET, still has its body read only with the token.
      {"POST /nowhere HTTP/1.1\r\n" + host, "HTTP/1.1 401 "},
      {"GET /index.html HTTP/1.1\r\n" + host, "HTTP/1.1 401 "},
      {"POST /ipc/get_member_by_id HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer t0ken\r\n", "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.head + "Content-Length: 1000000\r\n\r\n"));
    // Not a byte of the body follows: the answer comes, and the connection ends, all the same.
    std::string reply = raw.read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.head << " -> " << reply;
    EXPECT_TRUE(raw.closed_by_server()) << c.head;
  }
}

// A body of no stated length would be read until the client closes: it is refused at once.
TEST_F(BridgeTest, ABodyWithoutALengthIsRefusedAtOnce) {
  const std::string rest = fmt::format("HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer t0ken\r\n\r\n{{}}",
                                       bridge->port());
  for (std::string line : {"POST /ipc/get_member_by_id ", "POST /upload-file?extension=jpg ", "PUT /ipc/get_member_by_id "}) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(line + rest));
    std::string reply = raw.read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 411 ")) << line << " -> " << reply;
    EXPECT_NE(reply.find(json("a request body needs a Content-Length header").dump()), std::string::npos) << reply;
  }
  // A bodiless POST states its length of 0, as browsers send it.
  RawClient empty(bridge->port());
  ASSERT_TRUE(empty.send(fmt::format("POST /ipc/get_member_by_id HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                     "Authorization: Bearer t0ken\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                     bridge->port())));
  EXPECT_TRUE(empty.read_until_closed(60s).starts_with("HTTP/1.1 400 "));
}

// 700 clients that hold the bridge as long as they can: silent connections, heads that never end,
// heads without the token or with it whose bodies come a byte now and then. A fresh request is
// answered while the server still holds every silent one (it lets each wait for a request):
// no thread waits on any of them, so the fresh one waits for none. A server that gave each a
// thread could answer it only once one of them had been let go, the silent ones first. Bodies on
// their way beyond the bridge's bound, whose holders keep sending, are refused 503 once their wait
// for a place is over.
TEST_F(BridgeTest, SevenHundredTricklingClientsDoNotHoldUpAFreshRequest) {
  // The silent ones are let wait far longer than opening the 700 takes on any machine: none may
  // have been let go when the fresh request is answered.
  start_bridge(std::chrono::minutes(10));
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 2000u) << "too few file descriptors for 700 clients and their server side";
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge->port());
  std::vector<std::unique_ptr<RawClient>> silent, trickling, with_token;
  auto open = [&](std::vector<std::unique_ptr<RawClient>>& group, int count, const std::string& head) {
    for (int i = 0; i < count; ++i) {
      group.push_back(std::make_unique<RawClient>(bridge->port()));
      ASSERT_TRUE(group.back()->connected());
      if (!head.empty()) {
        ASSERT_TRUE(group.back()->send(head));
      }
    }
  };
  // The silent ones first: a server with a thread per connection serves them before the rest.
  open(silent, 400, "");
  open(with_token, 100, "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host +
                            "Authorization: Bearer t0ken\r\nContent-Length: 1000000\r\n\r\n{");
  open(trickling, 100, "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n{");
  open(trickling, 100, "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "X-Slow: ");
  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread trickle([&] {
    std::unique_lock lock(mutex);
    while (!stop_cv.wait_for(lock, 200ms, [&] { return stop; })) {
      for (auto& c : trickling) c->send("a");
      for (auto& c : with_token) c->send(" ");
    }
  });

  // The whole request in one write, as it then arrives: it needs no place among the bodies on
  // their way.
  const std::string body = R"({"memberId": 3})";
  RawClient fresh(bridge->port());
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.send(fmt::format("POST /ipc/get_member_by_id HTTP/1.1\r\n{}Authorization: Bearer t0ken\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     host, body.size(), body)));
  const std::string reply = fresh.read_until_closed(120s);
  int silent_closed = 0;
  for (auto& c : silent) silent_closed += c->closed_by_server() ? 1 : 0;
  std::vector<std::string> token_replies(with_token.size());
  auto refused_busy = [&] {
    int refused = 0;
    for (std::size_t i = 0; i < with_token.size(); ++i) {
      token_replies[i] += with_token[i]->read_until_closed(0ms);
      if (token_replies[i].starts_with("HTTP/1.1 503 ")) ++refused;
    }
    return refused;
  };
  const bool some_refused = test::eventually([&] { return refused_busy() > 0; }, 60s);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stop_cv.notify_all();
  trickle.join();

  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"name":"张三","id":3})")) << reply;
  EXPECT_EQ(silent_closed, 0) << "the fresh request was answered only after silent clients were let go";
  EXPECT_TRUE(some_refused) << "100 bodies on their way at once were all taken";
}

// 100 bodies with the token that stop coming hold every place among the bodies on their way and
// more wait for one; fresh commands whose bodies follow their heads (after the go-ahead, or in a
// write of their own) still all get places, from the bodies that took in nothing for the longest,
// and are answered. Those stalled bodies that lost their place are answered 408 or 503, never a
// command's reply.
TEST_F(BridgeTest, StalledBodiesWithTheTokenDoNotKeepFreshCommandsOut) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge->port());
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<RawClient>(bridge->port()));
    ASSERT_TRUE(stalled.back()->send("POST /ipc/get_member_by_id HTTP/1.1\r\n" + host +
                                     "Authorization: Bearer t0ken\r\nContent-Length: 1000\r\n\r\n{"));
  }
  const std::string body = R"({"memberId": 3})";
  auto head = [&](bool expect_continue) {
    return fmt::format("POST /ipc/get_member_by_id HTTP/1.1\r\n{}Authorization: Bearer t0ken\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                       host, body.size(), expect_continue ? "Expect: 100-continue\r\n" : "");
  };
  std::vector<std::unique_ptr<RawClient>> fresh;
  for (int i = 0; i < 20; ++i) {
    fresh.push_back(std::make_unique<RawClient>(bridge->port()));
    ASSERT_TRUE(fresh.back()->send(head(i % 2 == 0)));
  }
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(fresh[i]->read_until("\r\n\r\n", 60s), "HTTP/1.1 100 Continue\r\n\r\n") << i;
    }
    ASSERT_TRUE(fresh[i]->send(body));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string reply = fresh[i]->read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with(R"({"name":"张三","id":3})")) << i << ": " << reply;
  }
  for (auto& c : stalled) {
    const std::string reply = c->read_until_closed(0ms);
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 408 ") || reply.starts_with("HTTP/1.1 503 ")) << reply;
  }
}

TEST(BridgeMemory, LargeBodiesGiveTheirMemoryBack) {
  Catalogue catalogue;
  catalogue.add("write_temp_file", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    return call.args.required<std::string>("data").size();
  });
  test::TestApp app;
  BridgeOptions o;
  o.token = "t0ken";
  o.catalogue = &catalogue;
  HttpBridge bridge(app, o);
  ASSERT_TRUE(bridge.start());
  // A file of 9 MiB as Base64, as the page sends it.
  const std::string body = json{{"data", std::string(12'582'912, 'A')}}.dump();

  const std::size_t before = resident_bytes();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_read_timeout(30, 0);
        auto r = c.Post("/ipc/write_temp_file", {{"Authorization", "Bearer t0ken"}}, body, "application/json");
        if (r && r->status == 200 && r->body == "12582912") ++answered;
      });
    }
    for (auto& t : clients) t.join();
    ASSERT_EQ(answered, 8);
  }
  const std::size_t after = resident_bytes();
  // 24 bodies of 12 MB went through on up to 8 threads at once; the process keeps none of them.
  EXPECT_LT(after, before + 48 * 1024 * 1024) << "resident before " << before / 1048576 << " MiB, after "
                                              << after / 1048576 << " MiB";
}

// A browser accepts compressed bodies; on the loopback compressing an answer costs far more than
// sending it, so answers, large ones (written past the held reply) and rejections alike, go as made.
TEST_F(BridgeTest, AnswersGoUncompressedToABrowserThatAcceptsCompression) {
  const json params = json::array({std::string(300 * 1024, 'a'), "尾"});
  const httplib::Headers browser{{"Authorization", "Bearer t0ken"}, {"Accept-Encoding", "gzip, deflate, br"}};
  struct Case {
    std::string command, body, expected;
    int status;
  };
  const std::vector<Case> cases = {
      {"upload_attachment", json{{"params", params}}.dump(), params.dump(), 200},
      {"get_member_by_id", R"({"memberId": 0})", json("客户不存在").dump(), 400},
  };
  for (const auto& c : cases) {
    auto r = post(c.command, c.body, browser);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->status, c.status) << c.command;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << c.command << ": " << r->get_header_value("Content-Encoding");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.command;
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.expected.size())) << c.command;
    EXPECT_EQ(r->body, c.expected) << c.command;
  }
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

TEST_F(BridgeTest, ABodyIsReadToTheNestingLimitAndRefusedBeyondIt) {
  auto params = [](std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // The limit of 512 counts from the argument's value: `params` may hold 512 arrays inside the
  // body's own object.
  auto at_limit = post("upload_attachment", "{\"params\":" + params(512) + "}");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(at_limit->body, params(512));  // read, copied and written back whole
  auto beyond = post("upload_attachment", "{\"params\":" + params(513) + "}");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 400);
  EXPECT_EQ(json::parse(beyond->body), json("invalid JSON body for command upload_attachment: nested deeper than 512 levels"));
  EXPECT_EQ(post("get_member_by_id", R"({"memberId": 2})")->status, 200);
}

TEST_F(BridgeTest, StreamsEmittedEventsToSubscribers) {
  std::string received;  // the reader's until it is done
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(60, 0);
    c.Get("/events?token=t0ken", [&](const char* data, size_t len) {
      received.append(data, len);
      return received.find("\n\n") == std::string::npos;
    });
    done = true;
  });
  // Emitted again until the reader is done: the first ones may come before it has subscribed.
  EXPECT_TRUE(test::eventually(
      [&] {
        if (done) return true;
        app.emit("sync-events-applied", json{{"count", 2}});
        return false;
      },
      std::chrono::seconds(60)));
  reader.join();
  EXPECT_NE(received.find("event: sync-events-applied\ndata: {\"count\":2}\n\n"), std::string::npos) << received;
}

// The fuzz harness hands the bridge its requests in memory: what it answers there must be what a
// connection gets, refusals of the head included.
TEST_F(BridgeTest, ARequestHandedOverInMemoryIsAnsweredAsOnAConnection) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n", bridge->port());
  const std::string requests[] = {
      "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "Authorization: Bearer t0ken\r\nContent-Length: 15\r\n\r\n"
      R"({"memberId": 7})",
      "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
      "POST /ipc/get_member_by_id HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
      "POST /ipc/get_member_by_id HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n",
      "POST /upload-file?extension=p%2Fng HTTP/1.1\r\n" + host + "Authorization: Bearer t0ken\r\nContent-Length: 1\r\n\r\nx",
      "GET /local-file/tmp/x.png HTTP/1.1\r\n" + host + "Cookie: corvalen_files_1=nope\r\n\r\n",
      "GET /clients/3?x=%zz HTTP/1.1\r\n" + host + "\r\n",
  };
  for (const auto& request : requests) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(request));
    const std::string on_socket = raw.read_until_closed(5s);
    ASSERT_TRUE(on_socket.starts_with("HTTP/1.1 ")) << request;
    // A page carries a fresh script nonce in each answer.
    auto without_nonces = [](const std::string& reply) {
      static const std::regex nonce("nonce(-|=\")[0-9a-f]+");
      return std::regex_replace(reply, nonce, "nonce$1");
    };
    EXPECT_EQ(without_nonces(bridge->serve_bytes(request)), without_nonces(on_socket)) << request;
  }
  EXPECT_EQ(bridge->serve_bytes("GET / HTTP/1.1\r\n"), "");  // no whole head: nothing to answer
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

// The page's <img> cannot send the token, so the bridge sets a cookie of its own for the page; it
// opens only the attachment and avatar folders, and only regular files inside them.
TEST_F(BridgeTest, LocalFilesAreServedFromTheAttachmentAndAvatarFoldersToThePagesCookie) {
  namespace fs = std::filesystem;
  test::IsolatedHome home;
  auto data = platform::app_data_dir();
  ASSERT_TRUE(data);
  test::write_file(*data / "attachments/member/5/photo_1_ab.jpg", "\xFF\xD8\xFF jpeg");
  test::write_file(*data / "attachments/member/5/简历 #1.docx", "PK docx");
  test::write_file(*data / "avatars/members/a.png", "\x89PNG avatar");
  test::write_file(*data / "uploads/picked.jpg", "\xFF\xD8\xFF picked");
  test::write_file(*data / "secret.db", "SQLite format 3");
  fs::create_symlink(*data / "secret.db", *data / "attachments/member/5/link.jpg");
  auto address = [&](const fs::path& p) { return std::string(kLocalFilePrefix) + p.string(); };
  const std::string photo = address(*data / "attachments/member/5/photo_1_ab.jpg");

  EXPECT_EQ(client->Get(photo)->status, 401);
  EXPECT_EQ(client->Get(photo + "?token=t0ken")->status, 401);
  EXPECT_EQ(client->Get(photo, {{"Authorization", "Bearer t0ken"}})->status, 401);

  // Any authorised call of the page sets the cookie.
  auto ipc = post("path|app_data_dir", "{}");
  ASSERT_EQ(ipc->status, 200);
  EXPECT_EQ(json::parse(ipc->body), json(data->string()));
  const std::string set_cookie = ipc->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/local-file/"), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.find("t0ken"), std::string::npos) << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_TRUE(cookie.starts_with(fmt::format("corvalen_files_{}=", bridge->port()))) << cookie;
  const httplib::Headers with_cookie{{"Cookie", "other=1; " + cookie}};

  auto shown = client->Get(photo, with_cookie);
  ASSERT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, "\xFF\xD8\xFF jpeg");
  EXPECT_EQ(shown->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_TRUE(shown->get_header_value("Content-Disposition").starts_with("inline;"));
  EXPECT_TRUE(shown->get_header_value("Content-Security-Policy").starts_with("sandbox"));
  EXPECT_EQ(client->Get(address(*data / "avatars/members/a.png"), with_cookie)->body, "\x89PNG avatar");

  // A document downloads under the name the page gives; the address is percent-encoded as the page
  // writes it. (Read raw: httplib's client decodes header values.)
  RawClient raw(bridge->port());
  ASSERT_TRUE(raw.send(fmt::format("GET {}{}/attachments/member/5/%E7%AE%80%E5%8E%86%20%231.docx?name=%E7%AE%80%E5%8E%86.docx "
                                   "HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                                   kLocalFilePrefix, data->string(), bridge->port(), cookie)));
  const std::string doc = raw.read_until_closed(5s);
  EXPECT_TRUE(doc.starts_with("HTTP/1.1 200 ")) << doc;
  EXPECT_NE(doc.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("Content-Disposition: attachment; filename*=UTF-8''%E7%AE%80%E5%8E%86.docx\r\n"), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with("\r\n\r\nPK docx")) << doc;

  struct Refused {
    std::string path;
    int status;
  };
  const Refused refused[] = {
      {address(*data / "uploads/picked.jpg"), 403},
      {address(*data / "secret.db"), 403},
      {address(*data) + "/attachments/member/5/../../../secret.db", 403},
      {address(*data / "attachments/member/5/link.jpg"), 403},
      {address(*data / "attachments/member/5/missing.jpg"), 404},
      {address(*data / "attachments/member/5"), 404},
      {std::string(kLocalFilePrefix) + "/etc/passwd", 403},
  };
  for (const auto& r : refused) {
    auto got = client->Get(r.path, with_cookie);
    ASSERT_TRUE(got) << r.path;
    EXPECT_EQ(got->status, r.status) << r.path;
    EXPECT_EQ(got->body.find("SQLite"), std::string::npos) << r.path;
  }
  EXPECT_EQ(client->Get(photo, {{"Cookie", fmt::format("corvalen_files_{}=00", bridge->port())}})->status, 401);
}

// A head is taken in up to 64 KiB: past it, the request is answered 431 with or without the token,
// however many Range lines it holds; within it, its first Range is served as ever.
TEST_F(BridgeTest, AHeadPastItsLimitIsRefusedWithOrWithoutTheToken) {
  test::IsolatedHome home;
  auto data = platform::app_data_dir();
  ASSERT_TRUE(data);
  test::write_file(*data / "attachments/member/5/doc.txt", "0123456789");
  auto ipc = post("path|app_data_dir", "{}");
  ASSERT_EQ(ipc->status, 200);
  const std::string set_cookie = ipc->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  auto head_of = [&](bool token, std::size_t size) {
    std::string head = fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n",
                                   kLocalFilePrefix, (*data / "attachments/member/5/doc.txt").string(), bridge->port(), cookie);
    if (token) head += "Authorization: Bearer t0ken\r\n";
    head += "Range: bytes=2-4\r\n";
    while (head.size() + 12 <= size) head += "Range: x\r\n";
    return head + "\r\n";
  };
  struct Case {
    bool token;
    std::size_t size;
    std::string status_line;
    std::string ending;
  };
  const Case cases[] = {
      {false, 60'000, "HTTP/1.1 206 ", "\r\n\r\n234"},
      {true, 60'000, "HTTP/1.1 206 ", "\r\n\r\n234"},
      {false, 80'000, "HTTP/1.1 431 ", "\r\n\r\n\"request head too large\""},
      {true, 80'000, "HTTP/1.1 431 ", "\r\n\r\n\"request head too large\""},
      {false, 1'000'000, "HTTP/1.1 431 ", "\r\n\r\n\"request head too large\""},
      {true, 1'000'000, "HTTP/1.1 431 ", "\r\n\r\n\"request head too large\""},
  };
  for (const auto& c : cases) {
    RawClient raw(bridge->port());
    ASSERT_TRUE(raw.connected());
    raw.send(head_of(c.token, c.size));  // one write; past the limit the server may end the connection before it all went
    ::shutdown(raw.fd(), SHUT_WR);
    const std::string reply = raw.read_until_closed(60s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.size << (c.token ? " with" : " without") << " the token: " << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with(c.ending)) << c.size << (c.token ? " with" : " without") << " the token: " << reply.substr(0, 200);
  }
}

// Only the upload path gets the large body; a look-alike path or another method does not.
TEST(BridgeRequestPath, OnlyTheNamedMethodAndPathMatch) {
  const std::pair<std::string_view, bool> cases[] = {
      {"POST /upload-file HTTP/1.1\r\n", true},     {"POST /upload-file?extension=jpg HTTP/1.1\r\n", true},
      {"POST /upload-filex HTTP/1.1\r\n", false},   {"POST /upload-file/x HTTP/1.1\r\n", false},
      {"GET /upload-file HTTP/1.1\r\n", false},     {"POSTX /upload-file HTTP/1.1\r\n", false},
      {"POST /ipc/upload-file HTTP/1.1\r\n", false}, {"POST", false},
  };
  for (auto [head, matches] : cases) EXPECT_EQ(requests_path(head, "POST", "/upload-file"), matches) << head;
}

// Only the head's own Range headers are renamed for httplib: not a header whose name merely
// contains the word, not the request line, not the body.
TEST(BridgeRangeHeaders, OnlyTheHeadsRangeHeadersAreRenamed) {
  const std::string head = "GET /range: HTTP/1.1\r\nX-Range: a\r\nrange: bytes=1-2\r\nRANGE:bytes=3-\r\n\r\n";
  std::string bytes = head + "\r\nRange: body";
  const std::size_t length = hold_range_headers(bytes, head.size());
  const std::string held(kHeldRangeHeader);
  EXPECT_EQ(bytes.substr(0, length),
            "GET /range: HTTP/1.1\r\nX-Range: a\r\n" + held + ": bytes=1-2\r\n" + held + ":bytes=3-\r\n\r\n");
  EXPECT_EQ(bytes.substr(length), "\r\nRange: body");
}

// A body of `size` bytes made as it is sent: byte i is i % 251.
httplib::ContentProvider counting_body() {
  return [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::string chunk(std::min<std::size_t>(length, 65536), '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((offset + i) % 251);
    return sink.write(chunk.data(), chunk.size());
  };
}

// A picked file of any size up to an attachment's limit reaches the core as a temporary file;
// what is refused leaves no file behind.
TEST_F(BridgeTest, APickedFileIsStreamedToATemporaryFileUpToTheAttachmentLimit) {
  namespace fs = std::filesystem;
  test::IsolatedHome home;
  auto data = platform::app_data_dir();
  ASSERT_TRUE(data);
  const std::size_t size = 24 * 1024 * 1024;  // over the IPC body limit, and many times the 1 MiB set here
  client->set_read_timeout(60, 0);
  client->set_write_timeout(60, 0);
  auto r = client->Post("/upload-file?extension=JPG", {{"Authorization", "Bearer t0ken"}}, size, counting_body(),
                        "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  fs::path stored = json::parse(r->body).get<std::string>();
  EXPECT_EQ(stored.parent_path(), fs::canonical(*data / "uploads"));
  EXPECT_EQ(stored.extension(), ".jpg");
  EXPECT_EQ(fs::file_size(stored), size);
  std::ifstream in(stored, std::ios::binary);
  in.seekg(size - 1);
  EXPECT_EQ(static_cast<unsigned char>(in.get()), (size - 1) % 251);

  auto count_uploads = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(*data / "uploads")) ++n;
    return n;
  };
  auto none = client->Post("/upload-file?extension=jpg", "abc", "application/octet-stream");
  EXPECT_EQ(none->status, 401);
  auto bad = client->Post("/upload-file?extension=a%2Fb", {{"Authorization", "Bearer t0ken"}}, "abc", "application/octet-stream");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["message"], "错误: 非法扩展名: a/b");
  EXPECT_EQ(count_uploads(), 1u);

  // Over the limit the head is answered at once, before any byte of the body is taken.
  RawClient raw(bridge->port());
  ASSERT_TRUE(raw.send(fmt::format("POST /upload-file?extension=jpg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                   "Authorization: Bearer t0ken\r\nContent-Length: {}\r\n\r\n",
                                   bridge->port(), kMaxSavedUploadBytes + 1024 + 1)));
  EXPECT_TRUE(raw.read_until_closed(5s).starts_with("HTTP/1.1 413 "));
  // A body cut off part-way is not kept.
  RawClient cut(bridge->port());
  ASSERT_TRUE(cut.send(fmt::format("POST /upload-file?extension=jpg HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                   "Authorization: Bearer t0ken\r\nContent-Length: 100000\r\n\r\n{}",
                                   bridge->port(), std::string(5000, 'x'))));
  ::shutdown(cut.fd(), SHUT_WR);
  // The server ends the connection only after the handler, which removed the partial file, returned.
  cut.read_until_closed(5s);
  EXPECT_EQ(count_uploads(), 1u);
}

// The streamed file is written as it arrives: the process does not grow by the file's size.
TEST(BridgeMemory, APickedFileIsNotHeldWhole) {
  test::IsolatedHome home;
  test::TestApp app;
  BridgeOptions o;
  o.token = "t0ken";
  o.catalogue = nullptr;
  HttpBridge bridge(app, o);
  ASSERT_TRUE(bridge.start());
  httplib::Client c("127.0.0.1", bridge.port());
  c.set_write_timeout(60, 0);
  c.set_read_timeout(60, 0);
  const std::size_t size = 96 * 1024 * 1024;
  const std::size_t before = resident_bytes();
  auto r = c.Post("/upload-file?extension=bin", {{"Authorization", "Bearer t0ken"}}, size, counting_body(), "application/octet-stream");
  const std::size_t after = resident_bytes();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_LT(after, before + size / 4) << "resident before " << before / 1048576 << " MiB, after " << after / 1048576 << " MiB";
}

}  // namespace
}  // namespace corvalen::bridge
