/*
 * Checks how embedded front-end files are served, and the content security policy, init script and
 * link filter that go with them. Serving tests run against an in-memory table of Brotli entries:
 * the fixture refills it before each test, and get() hands the path, the test's own policy sources
 * and the table's lookup to serve_asset, so a test can add entries or change a source between two
 * calls. The table is static and outlives each test, which is why the refill starts with a clear.
 * The policy and link tests at the end work without the table.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <map>

#include "assets/asset_server.hpp"
#include "support/test_support.hpp"

namespace corvalen::assets {
namespace {

// A small table of real Brotli entries, standing in for the built front end.
class FakeTable {
 public:
  // The pointer leads into the map's own node: adding other keys leaves it valid, while clear() or
  // adding the same key again does not. A missing key gives null, which is how the fallback tests
  // present an unknown path.
  static const EmbeddedAsset* lookup(std::string_view key) {
    auto& t = table();
    auto it = t.find(std::string(key));
    return it == t.end() ? nullptr : &it->second.asset;
  }
  static void add(const std::string& key, const std::string& body) {
    Entry e;
    e.data.resize(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    // n is the buffer's capacity going in and the compressed length coming out, so the resize
    // after the call trims the unused tail.
    std::size_t n = e.data.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                          reinterpret_cast<const std::uint8_t*>(body.data()), &n, e.data.data());
    e.data.resize(n);
    e.key = key;
    auto& slot = table()[key];
    slot = std::move(e);
    // Built only after the move, from the entry in its final place, so that the data pointer
    // refers to storage the map keeps. The two sizes differ in meaning: first the compressed
    // length, then the length of the original body.
    slot.asset = EmbeddedAsset{slot.key, slot.data.data(), slot.data.size(), body.size()};
  }
  static void clear() { table().clear(); }

 private:
  struct Entry {
    std::string key;
    std::vector<std::uint8_t> data;
    EmbeddedAsset asset{};
  };
  static std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
  }
};

// One script tag and one inline style, both without a nonce, so the nonce test can find what
// serving inserts; the "app" element is the mark by which the fallback test knows this page.
const char* kIndex = "<!doctype html><html><head><script type=\"module\" src=\"./assets/index-a1.js\"></script>"
                     "<style>body{}</style></head><body><div id=\"app\"></div></body></html>";

class AssetServing : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTable::clear();
    FakeTable::add("/index.html", kIndex);
    FakeTable::add("/assets/index-a1.js", "console.log('hi')");
    FakeTable::add("/assets/app.css", "body{}");
    FakeTable::add("/docs/index.html", "<html>docs</html>");
    // Both values come back in the connect-src list that the nonce test expects. api_base stays
    // unset here, and the init script test starts from that.
    sources.cloud_origin = "http://127.0.0.1:4000";
    sources.object_store_host = "https://*.oss.vantlor.com";
  }
  AssetResponse get(std::string_view path) { return serve_asset(path, sources, &FakeTable::lookup); }
  PolicySources sources;
};

TEST_F(AssetServing, UnknownRoutesFallBackToTheIndexWithPolicyAndNonce) {
  // "/clients/42" has no entry, neither by itself nor with "/index.html" added, so it gets the
  // index with status 200 instead of an error. The last path adds percent-encoding and a query to
  // the same case.
  for (std::string_view path : {"/", "", "/index.html", "/clients/42", "/clients/42/", "/%E5%AE%A2%E6%88%B7?x=1"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.mime, "text/html") << path;
    ASSERT_TRUE(r.csp) << path;
    EXPECT_NE(r.body.find("id=\"app\""), std::string::npos);
  }
}

TEST_F(AssetServing, ScriptsAreServedUncompressedWithoutPolicy) {
  auto r = get("/assets/index-a1.js");
  EXPECT_EQ(r.body, "console.log('hi')");
  EXPECT_EQ(r.mime, "text/javascript");
  EXPECT_FALSE(r.csp);
  EXPECT_EQ(get("/assets/app.css").mime, "text/css");
  EXPECT_EQ(get("/docs").body, "<html>docs</html>");  // path + "/index.html"
}

// A built file is named by its content and may be kept for good; a page (also the one served in
// place of a missing file, whose name may come back with other content) is asked for each time.
TEST_F(AssetServing, BuiltFilesAreKeptForGoodAndPagesAreNot) {
  EXPECT_EQ(get("/assets/index-a1.js").cache_control, "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/assets/app.css").cache_control, "public, max-age=31536000, immutable");
  for (std::string_view page : {"/", "/docs", "/assets/index-b2.js"}) EXPECT_EQ(get(page).cache_control, "no-cache") << page;
  // The third case: a file that exists but is neither under /assets/ nor a page carries no cache
  // header at all.
  FakeTable::add("/icon.png", "\x89PNG");
  EXPECT_FALSE(get("/icon.png").cache_control);
}

TEST_F(AssetServing, EveryHtmlResponseGetsFreshNoncesThatThePolicyNames) {
  auto a = get("/");
  auto b = get("/");
  ASSERT_TRUE(a.csp && b.csp);
  EXPECT_NE(*a.csp, *b.csp);
  // Reads the first nonce after the directive's name: 7 is the length of "'nonce-", and the value
  // runs to the closing quote, so "script-src 'nonce-ab'" gives "ab". The directive must have a
  // nonce of its own, because the search would run on into the next directive.
  auto nonce_of = [](const std::string& csp, std::string_view directive) {
    auto d = csp.find(directive);
    auto n = csp.find("'nonce-", d) + 7;
    return csp.substr(n, csp.find('\'', n) - n);
  };
  std::string script_nonce = nonce_of(*a.csp, "script-src");
  std::string style_nonce = nonce_of(*a.csp, "style-src");
  EXPECT_EQ(script_nonce.size(), 32u);
  EXPECT_NE(script_nonce, style_nonce);
  EXPECT_NE(a.body.find("<script nonce=\"" + script_nonce + "\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<style nonce=\"" + style_nonce + "\""), std::string::npos) << a.body;
  // Matched as one string, so the order counts as well: the object store host stands before the
  // cloud origin.
  EXPECT_NE(a.csp->find("connect-src 'self' http://ipc.localhost http://localhost:3000 http://127.0.0.1:3000 "
                        "https://*.oss.vantlor.com http://127.0.0.1:4000"),
            std::string::npos);
  EXPECT_EQ(a.csp->find("unsafe-eval"), std::string::npos);
}

TEST_F(AssetServing, TheInitScriptHandsTheCloudAddressToThePage) {
  FakeTable::add("/corvalen-init.js", "// placeholder of the build");
  auto none = get("/corvalen-init.js");
  EXPECT_EQ(none.mime, "text/javascript");
  EXPECT_FALSE(none.csp);
  EXPECT_EQ(none.body.find("__CORVALEN_API_BASE__"), std::string::npos);

  sources.api_base = "http://127.0.0.1:4000/x\"</script>";
  auto set = get("/corvalen-init.js?v=1");
  EXPECT_NE(set.body.find(R"(window.__CORVALEN_API_BASE__ = "http://127.0.0.1:4000/x\"\u003c/script>";)"),
            std::string::npos)
      << set.body;
}

// The fallback needs the index entry; with the table emptied there is nothing to fall back to.
TEST_F(AssetServing, ABuildWithoutIndexFailsUnknownPaths) {
  FakeTable::clear();
  EXPECT_EQ(get("/anything").status, 404);
}

TEST(PolicyOfThePage, NamesTheHashOfEveryScriptTheShellInjects) {
  // The SHA-256 of the own-storage and the new-instance start scripts, computed outside.
  auto csp = content_security_policy(default_policy_sources(), "n1", "n2");
  // Cuts out script-src up to its semicolon, so a hash in another directive does not count. The
  // style check below searches from style-src to the end of the policy and so relies on script-src
  // standing before it.
  auto script_src = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
  EXPECT_NE(script_src.find("'sha256-KU6yerMEANxpueaHQzG3BjWcj9GzAfhPk55sichH8Wc='"), std::string::npos) << csp;
  EXPECT_NE(script_src.find("'sha256-bvZYpl6pXMvfiebfji1RMQDwaoHXHK0yANvJo54iHFA='"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("sha256", csp.find("style-src")), std::string::npos) << "hashes belong to scripts only";
}

// A scheme alone is not enough: "mailto:" and "tel:+86" are refused while "tel:10086" passes. A
// plain absolute path is accepted, yet the same kind of target written as a file: address is not.
TEST(OpenWithSystem, AcceptsLinksAndDrivePathsOnly) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {{"https://example.com/a", true}, {"http://x.cn", true}, {"mailto:someone@x.cn", true},
               {"tel:10086", true},             {"C:\\Users\\a.txt", true}, {"/home/user/a.pdf", true},
               {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"", false},
               {"mailto:张三@例子.cn", true},    {"/用户/文件.pdf", true},      {"https://例子.cn/a", true},
               {"/ space", false},               {"mailto:", false},            {"tel:+86", false}};
  for (const auto& c : cases) EXPECT_EQ(is_openable_with_system(c.target), c.ok) << c.target;
}

// The page uploads to the object store itself, so the policy lets it reach the bucket hosts of the
// endpoint the core uploads to; the explicit domain setting still wins.
// Without an endpoint setting the object store is the cloud's host, as the stand-in serves it
// (a loopback cloud address gives "localhost" bucket hosts on the cloud's port).
TEST(PolicySourcesOfTheObjectStore, FollowTheUploadEndpoint) {
  struct Case {
    std::optional<std::string> domain, endpoint, cloud;
    std::string host, page_endpoint;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "https://*.oss.vantlor.com", "https://oss.vantlor.com"},
      {std::nullopt, "http://localhost:46001", std::nullopt, "http://*.localhost:46001", "http://localhost:46001"},
      {std::nullopt, "ftp://bad", std::nullopt, "https://*.oss.vantlor.com", "https://oss.vantlor.com"},
      {"oss.example.cn", "http://localhost:46001", std::nullopt, "https://oss.example.cn", "http://localhost:46001"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:46002", "http://*.localhost:46002", "http://localhost:46002"},
      {std::nullopt, std::nullopt, "https://Cloud.Example.cn/base/", "https://*.cloud.example.cn", "https://cloud.example.cn"},
      {std::nullopt, std::nullopt, "http://[::1]:46003", "http://*.localhost:46003", "http://localhost:46003"},
      {std::nullopt, "http://localhost:46001", "http://127.0.0.1:46002", "http://*.localhost:46001", "http://localhost:46001"},
      {std::nullopt, std::nullopt, "not an address", "https://*.oss.vantlor.com", "https://oss.vantlor.com"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv domain{"CORVALEN_OSS_DOMAIN", c.domain};
    test::ScopedEnv endpoint{"CORVALEN_OSS_ENDPOINT", c.endpoint};
    test::ScopedEnv cloud{"CLOUD_PROXY_URL", c.cloud};
    // Called with the three variables already in place, since its result has to follow them; each
    // round of the loop sets its own.
    auto sources = default_policy_sources();
    EXPECT_EQ(sources.object_store_host, c.host) << c.endpoint.value_or("-") << " " << c.cloud.value_or("-");
    EXPECT_EQ(sources.object_store_endpoint, c.page_endpoint) << c.cloud.value_or("-");
    EXPECT_NE(init_script(sources).find("__CORVALEN_OSS_ENDPOINT__ = \"" + c.page_endpoint + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace corvalen::assets
