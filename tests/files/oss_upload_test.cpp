#include <gtest/gtest.h>

#include <filesystem>

#include "commands/files/oss_upload.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"
#include "utils/http_client.hpp"

namespace corvalen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::invoke;

class OssUploadTest : public ::testing::Test {
 protected:
  test::CloudStandIn cloud;
  test::CloudTenant tenant = cloud.create_tenant("王红娘");
  test::TempDir files;
  test::TestApp app;
  std::string port = cloud.base_url().substr(cloud.base_url().rfind(':') + 1);
  // The host is a name because bucket and region are put in front of it as further labels, which a
  // numeric address could not take.
  test::ScopedEnv endpoint{kObjectStoreEndpointVariable, "http://localhost:" + port};

  fs::path file(const std::string& name, const std::string& bytes) {
    auto p = files.path() / name;
    test::write_file(p, bytes);
    return p;
  }
  test::IpcReply upload(const std::string& path, const std::string& base = "") {
    return invoke(app, "upload_file_to_oss",
                  {{"filePath", path}, {"jwtToken", tenant.admin.token}, {"apiBaseUrl", base.empty() ? cloud.base_url() : base}});
  }
  json object(const std::string& key) { return json::parse(cloud.cli({"oss-object", "--key", key})); }
  // Builds the address of an issued key by hand, as bucket.region.localhost:port/key. Slashes in
  // the key stay as they are, while the other reserved characters are escaped.
  std::string object_url(const json& creds) {
    return fmt::format("http://{}.{}.localhost:{}/{}", creds["bucket"].get<std::string>(),
                       creds["region"].get<std::string>(), port,
                       percent_encode(creds["objectKey"].get<std::string>(), "/"));
  }
  // Gets credentials without uploading anything. A negative ttl yields a token that has already
  // expired.
  json issue(std::optional<int> ttl = std::nullopt) {
    std::vector<std::string> args = {"sts-token", "--account", std::to_string(tenant.admin.matcher_db_id)};
    if (ttl) args.insert(args.end(), {"--ttl", std::to_string(*ttl)});
    return json::parse(cloud.cli(args));
  }
  // An empty token leaves the header out altogether. A transport error is recorded as a test
  // failure and an empty response returned; ASSERT_TRUE cannot be used here, since it needs a
  // function returning void.
  http::Response send(const std::string& method, const std::string& url, const std::string& token, std::string body = "") {
    http::Request r{method, url, {}, std::move(body)};
    if (!token.empty()) r.headers.emplace_back("x-oss-security-token", token);
    auto res = http::shared_http_client().send(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : http::Response{};
  }
};

TEST_F(OssUploadTest, TheFileReachesTheObjectStoreAsTheRequestDescribesIt) {
  // A space, "#", "?" and "%" each have a meaning in a URL, so one missing or doubled escape would
  // cut or change the name.
  const std::string name = "报告 v1 (最终)#?%.pdf";
  auto r = upload(file(name, "%PDF-1.7 body").string());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["fileName"], name);
  EXPECT_EQ(r.value["fileSize"], 13);
  const std::string key = r.value["objectKey"];
  EXPECT_TRUE(key.starts_with(fmt::format("ai-tmp/{}/", tenant.admin.matcher_db_id))) << key;
  EXPECT_TRUE(key.ends_with("/" + name)) << key;  // the name went through the query and the path intact

  auto stored = object(key);
  EXPECT_EQ(stored["bucket"], "corvalen-ai");
  EXPECT_EQ(stored["contentType"], "application/octet-stream");
  EXPECT_EQ(stored["acl"], "private");
  EXPECT_EQ(stored["contentBase64"], crypto::base64_encode(crypto::as_bytes("%PDF-1.7 body")));

  auto empty = upload(file("empty.bin", "").string());
  ASSERT_TRUE(empty.ok) << empty.value;
  // An empty file is uploaded like any other and leaves an object of size 0; it is not treated as
  // a failed read.
  EXPECT_EQ(empty.value["fileSize"], 0);
  EXPECT_EQ(object(empty.value["objectKey"])["size"], 0);
}

// A device started with only the cloud's address (no endpoint setting) uploads to the object
// store the cloud serves, as the stand-in does on its own port.
TEST_F(OssUploadTest, WithoutAnEndpointSettingTheObjectStoreIsTheCloudsHost) {
  // Takes away the endpoint the fixture has set, for this test only.
  test::ScopedEnv no_endpoint{kObjectStoreEndpointVariable, std::nullopt};
  test::ScopedEnv cloud_url{"CLOUD_PROXY_URL", cloud.base_url()};
  auto r = upload(file("照片.jpg", "\xFF\xD8\xFF jpeg").string());
  ASSERT_TRUE(r.ok) << r.value;
  // Three bytes written as escapes and the five of " jpeg" make 8.
  EXPECT_EQ(object(r.value["objectKey"])["size"], 8);
}

TEST_F(OssUploadTest, TheStandInServesBackOnlyToTheTokenItIssued) {
  auto creds = issue();
  auto url = object_url(creds);
  const std::string token = creds["securityToken"];
  EXPECT_EQ(send("PUT", url, token, "bytes").status, 200);
  auto back = send("GET", url, token);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "bytes");

  std::string forged = token;
  // Changes the last character and keeps the length. The choice between two letters guarantees a
  // difference even when the token already ends in "A".
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  auto refused = send("PUT", url, forged, "evil");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("<Code>InvalidSecurityToken</Code>"), std::string::npos);
  EXPECT_EQ(send("GET", url, forged).status, 403);
  EXPECT_EQ(send("PUT", url, "", "evil").status, 403);

  // An expired token is told apart from a forged one: the status is 403 both times, but the code
  // in the body differs.
  auto expired = issue(-60);
  auto late = send("PUT", object_url(expired), expired["securityToken"], "late");
  EXPECT_EQ(late.status, 403);
  EXPECT_NE(late.body.find("<Code>SecurityTokenExpired</Code>"), std::string::npos);

  // A valid token does not open another key or another bucket.
  auto other = issue();
  EXPECT_EQ(send("PUT", url, other["securityToken"], "x").status, 403);
  auto wrong_bucket = object_url(creds);
  // 11 is the length of "corvalen-ai". The bucket is part of the host, so this sends the same key
  // and token to another bucket.
  wrong_bucket.replace(wrong_bucket.find("corvalen-ai"), 11, "other-bucket");
  EXPECT_EQ(send("PUT", wrong_bucket, token, "x").status, 403);
  // The first content is still there, so none of the refused PUTs has overwritten it.
  EXPECT_EQ(send("GET", url, token).body, "bytes");
}

TEST_F(OssUploadTest, AddressPartsThatDoNotCheckOutAreRefusedBeforeAnyByteIsSent) {
  auto good = issue();
  struct Case {
    const char* field;
    std::string value;
    std::string why;
  };
  const Case cases[] = {
      {"bucket", "evil.example.com/x", "bucket `evil.example.com/x` is not a DNS label"},
      {"bucket", "Corvalen", "bucket `Corvalen` is not a DNS label"},
      {"bucket", "", "bucket `` is not a DNS label"},
      {"bucket", "a@b", "bucket `a@b` is not a DNS label"},
      {"region", "vantlor-local.evil.com", "region `vantlor-local.evil.com` is not a DNS label"},
      {"region", "-x", "region `-x` is not a DNS label"},
      {"objectKey", "", "objectKey is empty"},
  };
  auto path = file("a.txt", "secret bytes").string();
  for (const auto& c : cases) {
    // Each case starts from the valid credentials and spoils one field, so the refusal can only
    // come from that field.
    json creds = good;
    creds[c.field] = c.value;
    cloud.fault("/api/oss/sts-token", 200, creds.dump(), 1);
    auto r = upload(path);
    EXPECT_FALSE(r.ok) << c.field << "=" << c.value;
    EXPECT_EQ(r.value["error"], "HTTP_ERROR");
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("HTTP 错误: 解析 STS 凭证失败: " + c.why))
        << r.value;
  }
  // Nothing reached the store under the issued key.
  EXPECT_EQ(send("GET", object_url(good), good["securityToken"]).status, 404);

  test::ScopedEnv bad_endpoint{kObjectStoreEndpointVariable, "http://localhost:1/evil"};
  // The credentials are valid this time, which leaves the path in the endpoint as the cause. It is
  // reported as a configuration error, not as an HTTP one.
  cloud.fault("/api/oss/sts-token", 200, good.dump(), 1);
  auto r = upload(path);
  EXPECT_EQ(r.value["error"], "CONFIG_ERROR");
}

TEST_F(OssUploadTest, FailuresOfEachStepAreNamed) {
  // The path ends in "..", which names no file, so the command stops before it reads anything.
  EXPECT_EQ(upload("/tmp/a/..").value, (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 无法获取文件名"}}));
  auto missing = (files.path() / "missing.pdf").string();
  auto m = upload(missing);
  EXPECT_EQ(m.value["error"], "IO_ERROR");
  EXPECT_TRUE(m.value["message"].get<std::string>().starts_with("IO 错误: 读取文件失败 " + missing + ": ")) << m.value;

  // The file must be readable from here on, or the upload would end at the reading step and never
  // ask for a token.
  auto path = file("b.txt", "b").string();
  auto unauthorised = invoke(app, "upload_file_to_oss",
                             {{"filePath", path}, {"jwtToken", "not-a-token"}, {"apiBaseUrl", cloud.base_url()}});
  EXPECT_EQ(unauthorised.value["error"], "HTTP_ERROR");
  EXPECT_TRUE(unauthorised.value["message"].get<std::string>().starts_with(
      "HTTP 错误: 获取 STS 凭证失败 (401 Unauthorized): {\"code\":\"UNAUTHORIZED\""))
      << unauthorised.value;

  auto creds = issue();
  creds.erase("objectKey");
  cloud.fault("/api/oss/sts-token", 200, creds.dump(), 1);
  EXPECT_EQ(upload(path).value["message"], "HTTP 错误: 解析 STS 凭证失败: missing field `objectKey`");
  // The repeated field is reported although other fields are missing too, so the duplicate is what
  // the reader stops at first.
  cloud.fault("/api/oss/sts-token", 200, R"({"bucket":"a","bucket":"b"})", 1);
  EXPECT_EQ(upload(path).value["message"], "HTTP 错误: 解析 STS 凭证失败: duplicate field `bucket`");
  cloud.fault("/api/oss/sts-token", 200, R"(["a","b","c"])", 1);
  EXPECT_EQ(upload(path).value["message"],
            "HTTP 错误: 解析 STS 凭证失败: invalid length 3, expected struct StsCredentials with 6 elements");

  // The array form is read; the store then refuses a token it never issued.
  cloud.fault("/api/oss/sts-token", 200, R"(["id","secret","CAISforged","vantlor-local","corvalen-ai","ai-tmp/x"])", 1);
  auto forged = upload(path);
  EXPECT_TRUE(forged.value["message"].get<std::string>().starts_with("HTTP 错误: OSS 上传失败 (403 Forbidden): "))
      << forged.value;

  // The base address is used verbatim: a trailing slash makes a path the service does not know.
  auto slashed = upload(path, cloud.base_url() + "/");
  EXPECT_TRUE(slashed.value["message"].get<std::string>().starts_with("HTTP 错误: 获取 STS 凭证失败 (404 Not Found): "))
      << slashed.value;

  // Stopping comes last because nothing can be answered afterwards. With no response there is no
  // status to quote, so the message goes straight from the step's name to the cause.
  cloud.stop();
  auto down = upload(path);
  EXPECT_TRUE(down.value["message"].get<std::string>().starts_with("HTTP 错误: 获取 STS 凭证失败: ")) << down.value;
}

TEST(OssAddress, EncodingAndEndpoints) {
  // Bytes are escaped, not characters, so each Chinese character becomes three groups. "-", "_",
  // "." and "~" stay, while "!" is escaped.
  EXPECT_EQ(percent_encode("报告 a-_.~!"), "%E6%8A%A5%E5%91%8A%20a-_.~%21");
  // The second argument lists characters to leave alone, here the slash that separates the parts
  // of a key.
  EXPECT_EQ(percent_encode("ai-tmp/1/x y", "/"), "ai-tmp/1/x%20y");
  auto e = parse_object_store_endpoint("https://oss.vantlor.com");
  ASSERT_TRUE(e);
  // Bucket and region become labels in front of the endpoint's host. The token stays out of the
  // address.
  EXPECT_EQ(*object_upload_url(*e, {"", "", "t", "vantlor-north", "bkt", "a/b c.pdf"}),
            "https://bkt.vantlor-north.oss.vantlor.com/a/b%20c.pdf");
  // A lone slash at the end is accepted, while "/path" below is refused.
  auto local = parse_object_store_endpoint("http://localhost:8080/");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, 8080);
  // Also refused are another scheme, an empty host or label, a user part, capitals in the host,
  // and ports outside 1 to 65535.
  for (const char* bad : {"ftp://x.com", "https://", "https://a..com", "https://x.com/path", "https://x.com:0",
                          "https://user@x.com", "https://X.com", "https://x.com:99999"}) {
    EXPECT_FALSE(parse_object_store_endpoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvalen
