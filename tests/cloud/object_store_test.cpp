// The stand-in's object store as the page's uploads use it, over loopback HTTP: credentials for a
// prefix, the multipart protocol (initiate, parts, complete), a refreshed credential that covers
// the key being uploaded, and the cross-origin answers a page on the loopback bridge needs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/cloud_stand_in.hpp"
#include "utils/http_client.hpp"

namespace corvalen::test {
namespace {

using json = nlohmann::json;

class CloudObjectStore : public ::testing::Test {
 protected:
  // `query` is empty or brings its own "?". A failed request is recorded as a test failure and
  // gives a null value.
  json credentials(const std::string& query, const std::string& token) {
    auto r = http::Client().send(
        {"GET", cloud.base_url() + "/api/oss/sts-token" + query, {{"Authorization", "Bearer " + token}}});
    EXPECT_TRUE(r && r->ok()) << (r ? r->body : r.error().message);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string url(const json& creds, const std::string& key, const std::string& query = "") {
    return creds["endpoint"].get<std::string>().insert(7, creds["bucket"].get<std::string>() + "." +
                                                              creds["region"].get<std::string>() + ".") +
           "/" + key + query;
  }
  // The credential travels in its own header, not as a bearer token. A transport failure is
  // recorded and gives an empty response, so the caller can go on to its own checks.
  http::Response send(const std::string& method, const std::string& to, const std::string& token, std::string body = "",
                      http::Headers headers = {}) {
    headers.emplace_back("x-oss-security-token", token);
    auto r = http::Client().send({method, to, headers, std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  }
  // Finds the first element with this tag that holds plain text. `out` stays empty when there is
  // none, so a missing element and an empty one look the same.
  static std::string xml(const std::string& body, const std::string& tag) {
    std::string out;
    RE2::PartialMatch(body, "<" + tag + ">([^<]*)</" + tag + ">", &out);
    return out;
  }
  // The parts are written in the order given, unsorted, which lets a test send a wrong order on
  // purpose.
  static std::string complete_body(const std::vector<std::pair<int, std::string>>& parts) {
    std::string list;
    for (const auto& [n, etag] : parts)
      list += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    return "<CompleteMultipartUpload>" + list + "</CompleteMultipartUpload>";
  }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王主管", {"李红娘"});
};

TEST_F(CloudObjectStore, AMultipartUploadUnderAPrefixIsJoinedInPartOrderAndARefreshedTokenCoversIt) {
  const std::string me = tenant.admin.token;
  auto creds = credentials("?prefix=avatars&filename=me.png", me);
  const std::string key = creds["objectKey"];
  const std::string id = std::to_string(tenant.admin.matcher_db_id);
  EXPECT_TRUE(key.starts_with("avatars/" + id + "/") && key.ends_with("/me.png")) << key;
  EXPECT_EQ(creds["stsToken"], creds["securityToken"]);
  // The last colon is the one before the port, so only the port is taken from the base URL. The
  // host has to be a name, as url() puts labels before it and an IP address cannot take them.
  EXPECT_EQ(creds["endpoint"], "http://localhost" + cloud.base_url().substr(cloud.base_url().rfind(':')));

  auto started = send("POST", url(creds, key, "?uploads"), creds["stsToken"], "", {{"Content-Type", "image/png"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string upload = xml(started.body, "UploadId");
  ASSERT_FALSE(upload.empty()) << started.body;
  // The token is a parameter so that different credentials can be tried on the same upload.
  auto part = [&](int n, const std::string& bytes, const std::string& token) {
    return send("PUT", url(creds, key, "?partNumber=" + std::to_string(n) + "&uploadId=" + upload), token, bytes);
  };
  // Part 2 goes up before part 1, so the object reads "hello world" only if the parts are joined
  // by number, not by arrival.
  auto second = part(2, "world", creds["stsToken"]);
  ASSERT_EQ(second.status, 200) << second.body;
  // The credential the client's refresh fetches (the prefix, no file name) still covers the key;
  // one for another prefix, or another account's, does not.
  auto refreshed = credentials("?prefix=avatars", me);
  EXPECT_TRUE(std::string(refreshed["objectKey"]).starts_with("avatars/" + id + "/"));
  auto first = part(1, "hello ", refreshed["stsToken"]);
  ASSERT_EQ(first.status, 200) << first.body;
  // These two try to overwrite part 1 after its good upload. The completed object still begins
  // with "hello ", so a refused part changes nothing.
  EXPECT_EQ(part(1, "x", credentials("", me)["stsToken"]).status, 403);  // no query: "ai-tmp"
  EXPECT_EQ(part(1, "x", credentials("?prefix=avatars", tenant.staff[0].token)["stsToken"]).status, 403);

  const std::string e1 = *first.header("ETag");
  const std::string e2 = *second.header("ETag");
  auto complete = [&](const std::vector<std::pair<int, std::string>>& parts, const std::string& id_) {
    return send("POST", url(creds, key, "?uploadId=" + id_), creds["stsToken"], complete_body(parts));
  };
  struct Refusal {
    std::vector<std::pair<int, std::string>> parts;
    std::string upload;
    int status;
    std::string code;
  };
  // In turn: the parts listed backwards, part 1 given the ETag of part 2, a part 3 that was never
  // sent, an empty list, and an unknown upload id.
  const Refusal refusals[] = {
      {{{2, e2}, {1, e1}}, upload, 400, "InvalidPartOrder"},
      {{{1, e2}, {2, e2}}, upload, 400, "InvalidPart"},
      {{{1, e1}, {3, e2}}, upload, 400, "InvalidPart"},
      {{}, upload, 400, "MalformedXML"},
      {{{1, e1}}, "unknown", 404, "NoSuchUpload"},
  };
  for (const auto& r : refusals) {
    auto refused = complete(r.parts, r.upload);
    EXPECT_EQ(refused.status, r.status) << r.code;
    EXPECT_EQ(xml(refused.body, "Code"), r.code);
  }
  // This uses the same upload id as the refusals above, so a refused completion must leave the
  // upload open with its parts.
  auto done = complete({{1, e1}, {2, e2}}, upload);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(xml(done.body, "Key"), key);
  auto stored = json::parse(cloud.cli({"oss-object", "--key", key}));
  // "hello " is 6 bytes and "world" 5. The content type is the one given when the upload was
  // started; the parts sent none.
  EXPECT_EQ(stored["size"], 11);
  EXPECT_EQ(stored["contentType"], "image/png");
  EXPECT_EQ(send("GET", url(creds, key), creds["stsToken"]).body, "hello world");
  // The upload is spent with its completion.
  EXPECT_EQ(part(3, "late", creds["stsToken"]).status, 404);
}

TEST_F(CloudObjectStore, APageOnTheLoopbackBridgeMayUploadAndReadThePartsETags) {
  auto creds = credentials("?prefix=avatars&filename=a.png", tenant.admin.token);
  const std::string to = url(creds, creds["objectKey"], "?uploads");
  auto preflight = http::Client().send({"OPTIONS", to,
                                        {{"Origin", "http://127.0.0.1:4173"},
                                         {"Access-Control-Request-Method", "PUT"},
                                         {"Access-Control-Request-Headers", "x-oss-security-token, content-type"}}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->header("access-control-allow-headers").value_or("").find("x-oss-security-token"), std::string::npos);
  auto started = send("POST", to, creds["stsToken"], "", {{"Origin", "http://127.0.0.1:4173"}});
  EXPECT_EQ(started.header("access-control-allow-origin").value_or(""), "http://127.0.0.1:4173");
  // A page's script can read only a few response headers unless the server exposes more, and ETag
  // is not among them. Without it the page could not list its parts' ETags to complete the upload.
  EXPECT_NE(started.header("access-control-expose-headers").value_or("").find("ETag"), std::string::npos);
}

}  // namespace
}  // namespace corvalen::test
