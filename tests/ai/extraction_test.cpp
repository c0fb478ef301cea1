// Profile extraction as the page drives it, against the stand-in's AI proxy: the image loader and
// its bounds, the request the proxy logged, the lenient repair of replies, and the background
// extraction's task events (ids, ticker, completion, failure, order).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "commands/ai/images.hpp"
#include "commands/ai/parse.hpp"
#include "commands/ai_task/task_events.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "support/account_db.hpp"
#include "support/capturing_proxy.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/pictures.hpp"
#include "support/test_support.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"

namespace corvalen::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kProfilePrompt = "你是一个经验丰富的线下婚介所（红娘）专业档案录入专家";

// Noise keeps a PNG from compressing well, so a test can bring a file to the wanted side of the
// loader's size threshold; more noise bits make a bigger file.
std::string noisy_png(int width, int height, int noise_bits = 4) { return noisy_png_bytes(width, height, noise_bits); }

struct Event {
  std::string name;
  json payload;
};

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = app.add_listener([this](std::string_view name, const json& payload) {
      // Background tasks send their events from other threads, so the list is written and read
      // under the mutex.
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    });
  }
  // The listener captures this. mutex_ and events_ are declared after app and are destroyed before
  // it, so a listener left in place could be called with both already gone.
  void TearDown() override { app.remove_listener(listener_); }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // when the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The events of one task once its last one ("task-done" or "task-error") has arrived.
  std::vector<Event> task_events(const std::string& id) {
    std::vector<Event> mine;
    bool ended = eventually(
        [&] {
          std::lock_guard lock(mutex_);
          // Rebuilt from the full list on each poll; otherwise events seen in an earlier round
          // would be added again.
          mine.clear();
          for (const auto& e : events_)
            if (e.payload.is_object() && e.payload.value("taskId", "") == id) mine.push_back(e);
          // A last event that is not progress is the end of the task. Events of other tasks were
          // filtered out above, so tasks running side by side do not end each other's wait.
          return !mine.empty() && mine.back().name != "task-progress";
        },
        std::chrono::seconds(20));
    // After a timeout the test goes on with whatever has arrived so far.
    EXPECT_TRUE(ended) << "task " << id << " did not end";
    return mine;
  }
  // This command takes its arguments inside a "request" member, unlike the direct ones, which take
  // them at the top level.
  IpcReply spawn(json request) { return invoke(app, "spawn_background_ai_parse", {{"request", std::move(request)}}); }

  CloudStandIn cloud;
  CloudTenant tenant = cloud.create_tenant("王老板");
  ScopedEnv proxy{"CLOUD_PROXY_URL", cloud.base_url()};
  TestApp app;
  AccountDb db{app};
  TempDir scratch;
  fs::path dir = scratch.path();
  std::mutex mutex_;
  std::vector<Event> events_;
  int listener_ = 0;
};

TEST_F(Extraction, ALargePngIsSentAsOneBoundedJpegAndAMissingOneIsSkipped) {
  std::string png = noisy_png(3000, 4000);
  // The file must lie between the two limits: big enough to be re-encoded, small enough not to be
  // refused for its size.
  ASSERT_GT(png.size(), kImageCompressThreshold);
  ASSERT_LE(png.size(), kMaxImageFileBytes);
  auto big = write_file("big.png", png);
  auto r = invoke(app, "parse_client_text",
                  {{"jwtToken", tenant.admin.token},
                   {"text", "张三，男，身高175"},
                   {"imagePaths", {(dir / "missing.png").string(), big.string(), ""}},
                   {"compressImages", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(json::parse(r.value.get<std::string>()).is_object());
  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["purpose"], "AI建档解析");
  // The longer side is brought down to 1920 and the other follows: 3000 by 4000 is scaled by 0.48
  // to 1440 by 1920.
  EXPECT_EQ(log[0]["images"], (json::array({{{"mediaType", "image/jpeg"}, {"width", 1440}, {"height", 1920}}})));
  // The re-encoded copy lived in our private folder and is gone after the read.
  auto copies = *platform::app_data_dir() / "ai-images";
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing at this name would show its own mode
  // and not that of a folder elsewhere.
  ASSERT_EQ(::lstat(copies.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions, which must be for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(copies));
}

TEST_F(Extraction, MaterialsGoAsObjectStoreAddressesOrBoundedFilesAndOnlySuccessIsAudited) {
  auto r = invoke(app, "parse_client_materials",
                  {{"jwtToken", tenant.admin.token},
                   {"materialPaths", {"data:image/png;base64," + crypto::base64_encode(crypto::as_bytes(
                                                                   picture_bytes(PictureKind::Png, 30, 20))),
                                      "", "/not/opened.png"}},
                   {"rawText", "张三"},
                   {"useOss", true}});
  ASSERT_TRUE(r.ok) << r.value;
  auto missing = invoke(app, "parse_client_materials",
                        {{"jwtToken", tenant.admin.token},
                         {"materialPaths", {(dir / "a.png").string(), (dir / "b.png").string()}},
                         {"rawText", "  "}});
  // No image loaded and the text is blank, so there is nothing to ask and the call ends without a
  // request.
  EXPECT_EQ(missing.value, "所有 2 张图片均加载失败，且无文本内容");
  cloud.ai_script({kProfilePrompt, "不是JSON"});
  // A call without text or materials is still sent; it fails here because of the scripted reply,
  // not because of its arguments.
  auto bad = invoke(app, "parse_client_materials", {{"jwtToken", tenant.admin.token}});
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("JSON无效: ")) << bad.value;
  auto big = write_file("m.png", noisy_png(1000, 3000));
  auto local = invoke(app, "parse_client_materials", {{"jwtToken", tenant.admin.token}, {"materialPaths", {big.string()}}});
  ASSERT_TRUE(local.ok) << local.value;

  auto log = cloud.ai_log();
  // Four calls but three requests, as the one with the two missing files sent none.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["purpose"], "AI建档");
  EXPECT_EQ(log[0]["images"], (json::array({{{"mediaType", "image/png"}, {"width", 30}, {"height", 20}},
                                            {{"mediaType", nullptr}, {"width", nullptr}, {"height", nullptr}}})));
  EXPECT_EQ(log[1]["purpose"], nullptr);
  // The height sets the scale here: 3000 to 1920 is 0.64, which takes the width from 1000 to 640.
  EXPECT_EQ(log[2]["images"], (json::array({{{"mediaType", "image/jpeg"}, {"width", 640}, {"height", 1920}}})));
  std::vector<json> audits;
  EXPECT_TRUE(eventually([&] {
    audits.clear();
    auto c = db.connect();
    auto st = c.prepare("SELECT payload FROM audit_log WHERE event_type = 'ai.invoked' ORDER BY created_at, rowid");
    while (st && st->step().value_or(false)) audits.push_back(json::parse(st->get_text(0)));
    // Four calls leave two audits, one for each success. The first counts 2 candidates, its empty
    // path not included, and the second 1.
    return audits.size() >= 2;
  }));
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["feature"], "parse_client_materials");
  EXPECT_EQ(audits[0]["candidate_count"], 2);
  EXPECT_EQ(audits[1]["candidate_count"], 1);
}

TEST_F(Extraction, TheLoaderBoundsReEncodesAndCapsImages) {
  struct Case {
    int width, height;
    std::string bytes;
    std::string mime;
    int out_width, out_height;
  };
  // The first two pictures exceed 1920 on one side and are scaled. The third fits but is over the
  // size threshold, so it becomes a JPEG with its dimensions unchanged. The fourth is under both
  // limits and stays a PNG.
  std::vector<Case> cases = {
      {4000, 3000, noisy_png(4000, 3000), "image/jpeg", 1920, 1440},
      {1000, 3000, noisy_png(1000, 3000), "image/jpeg", 640, 1920},
      {1500, 1000, noisy_png(1500, 1000, 8), "image/jpeg", 1500, 1000},
      {500, 500, noisy_png(500, 500, 8), "image/png", 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} of {} bytes", c.width, c.height, c.bytes.size()));
    // Checks the premise of each case: if a change to the noise or the threshold moved a file to
    // the other side, the test would fail here and not with a puzzling type below.
    if (c.mime == "image/jpeg") ASSERT_GT(c.bytes.size(), kImageCompressThreshold);
    else ASSERT_LE(c.bytes.size(), kImageCompressThreshold);
    auto path = write_file(fmt::format("p{}x{}.png", c.width, c.height), c.bytes);
    auto url = load_image_data_url(path.string(), true);
    ASSERT_TRUE(url) << url.error();
    std::string prefix = "data:" + c.mime + ";base64,";
    ASSERT_TRUE(url->starts_with(prefix)) << url->substr(0, 40);
    auto raw = crypto::base64_decode(url->substr(prefix.size()));
    ASSERT_TRUE(raw);
    // The returned data is decoded again, so the dimensions compared are those of the picture the
    // model would get.
    auto decoded = image::decode(*raw);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, c.out_width);
    EXPECT_EQ(decoded->height, c.out_height);
  }

  // The size cap: exactly 20 MiB passes (sent as it is without compression), one byte more is refused.
  std::string padded = picture_bytes(PictureKind::Png, 4, 4);
  padded.resize(kMaxImageFileBytes, '\0');  // bytes after the end of a PNG are not read
  auto at_cap = write_file("cap.png", padded);
  auto url = load_image_data_url(at_cap.string(), false);
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("data:image/png;base64,"));
  // The content is no picture either, yet the error speaks of the size, so the size is checked
  // before the content.
  auto over = write_file("over.png", std::string(kMaxImageFileBytes + 1, 'x'));
  EXPECT_EQ(load_image_data_url(over.string(), false).error(), "图片文件过大（超过 20 MB）：" + over.string());
  // Only the start is compared, as the system's reason follows the path.
  EXPECT_TRUE(load_image_data_url((dir / "none.jpg").string(), true).error().starts_with(
      "无法访问图片文件 " + (dir / "none.jpg").string() + ": "));
  // Over the threshold with compression, content that is not what the extension names fails to decode.
  auto heic = write_file("photo.heic", std::string(kImageCompressThreshold + 1, 'x'));
  EXPECT_TRUE(load_image_data_url(heic.string(), true).error().starts_with("图片解码失败 " + heic.string()));
}

// A file offered as a photo goes to the model only when it decodes as a picture: a text file under
// any name is left out like a missing one, and the call goes on with the text alone, or fails
// when there is none.
TEST_F(Extraction, AFileThatIsNoPictureIsNeverSentToTheModel) {
  auto notes = write_file("notes.png", "CORVALEN_BRIDGE_TOKEN=secret\n");
  // Both settings must give the same refusal, so the picture check does not hang on whether
  // re-encoding was asked for.
  for (bool compress : {false, true})
    EXPECT_EQ(load_image_data_url(notes.string(), compress).error(),
              "不是可读取的图片 " + notes.string() + ": 不是能识别的图片格式");

  auto alone = invoke(app, "parse_client_text",
                      {{"jwtToken", tenant.admin.token}, {"text", " "}, {"imagePaths", {notes.string()}}});
  EXPECT_EQ(alone.value, "所有 1 张图片均加载失败，且无文本内容");
  EXPECT_TRUE(cloud.ai_log().empty());

  auto photo = write_file("photo.png", picture_bytes(PictureKind::Png, 7, 5));
  for (const char* command : {"parse_client_text", "parse_client_materials"}) {
    // The two commands name the same things differently, text and imagePaths against rawText and
    // materialPaths, so one object carries both sets.
    json args = {{"jwtToken", tenant.admin.token}, {"text", "张三"}, {"rawText", "张三"},
                 {"imagePaths", {notes.string(), photo.string()}}, {"materialPaths", {notes.string(), photo.string()}}};
    auto r = invoke(app, command, args);
    ASSERT_TRUE(r.ok) << command << ": " << r.value;
  }
  auto log = cloud.ai_log();
  // One request per command, each with the 7 by 5 picture alone; the text file before it is left
  // out and does not shift or block the real one.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log)
    EXPECT_EQ(entry["images"], (json::array({{{"mediaType", "image/png"}, {"width", 7}, {"height", 5}}})));

  // The background parse is stricter than the two commands above: one file it cannot read ends the
  // task with an error, even though there is text to go on with.
  auto task = spawn({{"jwtToken", tenant.admin.token}, {"text", "王五"}, {"imagePaths", {notes.string()}}});
  ASSERT_TRUE(task.ok) << task.value;
  auto events = task_events(task.value.get<std::string>());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "task-error");
  EXPECT_NE(events.back().payload.dump().find("不是可读取的图片"), std::string::npos) << events.back().payload.dump();
  EXPECT_EQ(cloud.ai_log().size(), 2u) << "the background parse sent nothing either";
}

TEST_F(Extraction, TheIncrementalPromptCarriesOnlyTheSchemaMembersOfTheCurrentProfile) {
  // status and id are dropped as they are not in the schema, a null value is kept, and the members
  // come out sorted by name.
  EXPECT_EQ(filter_profile_for_prompt(R"({"status":1,"name":"李四","id":9,"height":null})"),
            R"({"height":null,"name":"李四"})");
  // A profile that does not parse is passed through unchanged and raises no error.
  EXPECT_EQ(filter_profile_for_prompt("不是JSON"), "不是JSON");
  EXPECT_EQ(profile_system_prompt(std::nullopt), kProfileExtractionPrompt);
  // Pins the length of the prompt in bytes, so that an accidental edit shows up here.
  EXPECT_EQ(kProfileExtractionPrompt.size(), 3054u);
  // An empty profile is not the same as none: it still switches on the incremental section, with
  // nothing between its heading and its rules.
  std::string incremental = profile_system_prompt(std::string());
  EXPECT_TRUE(incremental.starts_with(std::string(kProfileExtractionPrompt) + "\n\n【增量更新模式】\n以下是该客户当前档案：\n\n\n增量更新规则"));
  // The test for an existing data address is case-sensitive. "DATA:x" is therefore treated as bare
  // base64 and gets the JPEG prefix like "QUJD".
  EXPECT_EQ(jpeg_data_url({"data:image/png;base64,QQ==", "QUJD", "DATA:x"}),
            (json::parse(R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}},
                             {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}},
                             {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,DATA:x"}}])")));
}

// The bodies built by hand (images, materials, the background parse) are free JSON objects: every
// object's members go in ascending order of their names, so each body reads back unchanged when
// written by a name-ordered writer.
TEST_F(Extraction, TheFreeBodiesWriteEveryMemberInNameOrder) {
  // The reply is a valid profile, so the three calls all succeed and each sends one body.
  CapturingProxy capture(R"({"choices":[{"message":{"content":"{\"name\":\"张三\"}"}}]})");
  ASSERT_TRUE(db.connect().execute("INSERT INTO settings (key, value) VALUES ('proxy_base_url', ?)", capture.base_url()));
  auto small = write_file("s.png", picture_bytes(PictureKind::Png, 4, 3));
  // The small picture is sent as it is, so the expected address can be worked out from the file's
  // own bytes.
  std::string small_url = "data:image/png;base64," + crypto::base64_encode(crypto::as_bytes(read_file(small)));
  auto text = invoke(app, "parse_client_text",
                     {{"jwtToken", tenant.admin.token}, {"text", "张三"}, {"imagePaths", {small.string()}}});
  ASSERT_TRUE(text.ok) << text.value;
  auto materials = invoke(app, "parse_client_materials",
                          {{"jwtToken", tenant.admin.token}, {"materialPaths", {"https://oss.example/a.jpg"}}, {"useOss", true}});
  ASSERT_TRUE(materials.ok) << materials.value;
  auto task = spawn({{"jwtToken", tenant.admin.token}, {"text", "李四"}, {"imageUrls", {"https://oss.example/b.jpg"}}});
  ASSERT_TRUE(task.ok) << task.value;
  // Waits for the background request to finish; without this the third body could be missing from
  // the list read below.
  ASSERT_EQ(task_events(task.value.get<std::string>()).back().name, "task-done");

  auto bodies = capture.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // nlohmann's default objects are ordered by name, so parsing and dumping gives the sorted form
  // to compare with.
  for (const auto& body : bodies) EXPECT_EQ(body, json::parse(body).dump()) << body;
  auto user_of = [](const std::string& body) { return json::parse(body)["messages"][1]; };
  // The prompt is taken from the body itself, so the comparison below covers everything around it;
  // the text of the prompt is checked elsewhere.
  std::string prompt = json::parse(bodies[0])["messages"][0]["content"];
  std::string prompt_json = json(prompt).dump();
  EXPECT_EQ(bodies[0], R"({"messages":[{"content":)" + prompt_json + R"(,"role":"system"},{"content":[{"text":"张三","type":"text"},{"image_url":{"url":")" +
                           small_url + R"("},"type":"image_url"}],"role":"user"}],"purpose":"AI建档解析","response_format":{"type":"json_object"},"stream":false})");
  // No text was given, yet an empty text part still goes first, ahead of the image.
  EXPECT_TRUE(bodies[1].ends_with(R"({"content":[{"text":"","type":"text"},{"image_url":{"url":"https://oss.example/a.jpg"},"type":"image_url"}],"role":"user"}],"purpose":"AI建档","response_format":{"type":"json_object"},"stream":false})"))
      << bodies[1];
  EXPECT_EQ(user_of(bodies[2]), json::parse(R"({"content":[{"text":"李四","type":"text"},{"image_url":{"url":"https://oss.example/b.jpg"},"type":"image_url"}],"role":"user"})"));
  // The background body has neither "purpose" nor "stream", unlike the two before it.
  EXPECT_TRUE(bodies[2].ends_with(R"(,"role":"user"}],"response_format":{"type":"json_object"}})")) << bodies[2];
}

TEST_F(Extraction, ABackgroundParseReportsRisingProgressThenTheRepairedProfile) {
  cloud.ai_script({kProfilePrompt, R"({"name":"张三","gender":"male","height":300})", 200, 1, false, false, 1500});
  auto r = spawn({{"jwtToken", tenant.admin.token}, {"text", "张三"}, {"memberId", 42}});
  ASSERT_TRUE(r.ok) << r.value;
  std::string id = r.value.get<std::string>();
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto events = task_events(id);
  // The least that can come is one tick, the final 100 and task-done.
  ASSERT_GE(events.size(), 3u) << events.back().payload;
  // The ticker counts up from 10, so even the first progress event has to be above it, and each
  // later one above the one before.
  std::uint64_t last = 10;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].name, "task-progress");
    EXPECT_GT(events[i].payload["progress"].get<std::uint64_t>(), last);
    last = events[i].payload["progress"].get<std::uint64_t>();
    EXPECT_EQ(events[i].payload["total"], 100);
  }
  EXPECT_EQ(events[events.size() - 2].payload["progress"], 100);
  ASSERT_EQ(events.back().name, "task-done");
  auto profile = json::parse(events.back().payload["parsedData"].get<std::string>());
  EXPECT_EQ(profile["name"], "张三");
  // A height of 300 is outside what the schema accepts. The repair sets that member to null and
  // keeps the rest of the profile.
  EXPECT_EQ(profile["height"], nullptr);
  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["purpose"], nullptr);
}

TEST_F(Extraction, AGenderTheModelWritesAsAWordIsReadInBothExtractions) {
  // The word is turned into the schema's value before the schema is applied; otherwise it would
  // end as null, like the third reply in this test.
  cloud.ai_script({kProfilePrompt, R"({"name":"王芳","gender":"女士"})"});
  auto r = invoke(app, "parse_client_text", {{"jwtToken", tenant.admin.token}, {"text", "王女士"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(json::parse(r.value.get<std::string>())["gender"], "female");

  cloud.ai_script({kProfilePrompt, R"({"name":"李强","gender":"M"})"});
  // The background parse has its own way to the result, so it is tried separately, with a
  // one-letter gender.
  auto task = spawn({{"jwtToken", tenant.admin.token}, {"text", "李先生"}});
  ASSERT_TRUE(task.ok) << task.value;
  auto events = task_events(task.value.get<std::string>());
  ASSERT_EQ(events.back().name, "task-done") << events.back().payload;
  EXPECT_EQ(json::parse(events.back().payload["parsedData"].get<std::string>())["gender"], "male");

  // A word that is no gender is still set to null by the schema.
  cloud.ai_script({kProfilePrompt, R"({"name":"赵","gender":"保密"})"});
  auto unknown = invoke(app, "parse_client_text", {{"jwtToken", tenant.admin.token}, {"text", "赵"}});
  ASSERT_TRUE(unknown.ok) << unknown.value;
  // A value that cannot be read costs the member, not the whole reply.
  EXPECT_EQ(json::parse(unknown.value.get<std::string>())["gender"], nullptr);
}

// A parse ends with full progress and its result; whether ticks came before depends only on how
// long the parse took (one per 500 ms), so the test takes them as they come. Failures send only
// the error.
TEST_F(Extraction, AParseEndsWithFullProgressThenDoneAndFailuresSendOnlyTaskError) {
  // The empty path is skipped here, whereas the path of a missing file further down ends its task.
  auto fast = spawn({{"jwtToken", tenant.admin.token}, {"text", "李四，女，1995年生"}, {"imagePaths", {""}}});
  ASSERT_TRUE(fast.ok) << fast.value;
  auto done = task_events(fast.value.get<std::string>());
  ASSERT_GE(done.size(), 2u);
  // Leaves out the last two events, the final 100 and task-done, so whatever remains must be a
  // tick below 100.
  for (std::size_t i = 0; i + 2 < done.size(); ++i) {
    EXPECT_EQ(done[i].name, "task-progress");
    EXPECT_LT(done[i].payload["progress"].get<std::uint64_t>(), 100u) << done[i].payload;
  }
  EXPECT_EQ(done[done.size() - 2].payload, (json{{"taskId", fast.value}, {"progress", 100}, {"total", 100}}));
  EXPECT_EQ(done.back().name, "task-done");

  // The unreadable reply is installed only now: the first parse, answered by the built-in model, has
  // ended, so the script can serve nothing but the next one.
  cloud.ai_script({kProfilePrompt, "这不是JSON"});
  auto bad = spawn({{"jwtToken", tenant.admin.token}, {"text", "王五"}});
  // Started without waiting for the task before it. It cannot take the scripted reply from that
  // task, because it stops at the file and sends no request.
  auto missing = spawn({{"jwtToken", tenant.admin.token}, {"text", "王五"}, {"imagePaths", {(dir / "q.png").string()}}});
  ASSERT_TRUE(bad.ok && missing.ok);
  EXPECT_NE(bad.value, missing.value);
  auto failed = task_events(bad.value.get<std::string>());
  // A single event: no progress of 100 is sent when a task fails.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].name, "task-error");
  EXPECT_TRUE(failed[0].payload["error"].get<std::string>().starts_with("错误: AI 返回无效 JSON: "));
  auto unloaded = task_events(missing.value.get<std::string>());
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_TRUE(unloaded[0].payload["error"].get<std::string>().starts_with("错误: 无法访问图片文件 " + (dir / "q.png").string()));
  EXPECT_EQ(cloud.ai_log().size(), 2u);  // the missing file stopped its task before any request

  // Nothing follows a task's last event: once the account's tasks (jobs and their tickers) have all
  // ended, nothing is left that could send one.
  ASSERT_TRUE(runtime::account_tasks().wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(task_events(bad.value.get<std::string>()).size(), 1u);
  EXPECT_EQ(task_events(fast.value.get<std::string>()).size(), 2u);
}

TEST_F(Extraction, SpawnChecksComeInOrderAndStartNothing) {
  TestApp logged_out;
  // Token and text are empty too, but the answer names the database, so for this command the pool
  // is checked before the token. The direct AI commands check the token first.
  auto before_login = invoke(logged_out, "spawn_background_ai_parse", {{"request", {{"jwtToken", ""}, {"text", ""}}}});
  EXPECT_EQ(before_login.value, (json{{"error", "CONFIG_ERROR"}, {"message", "配置错误: 数据库未初始化，请先登录"}}));
  auto blank = spawn({{"jwtToken", " \u3000"}, {"text", "x"}});
  EXPECT_EQ(blank.value, (json{{"error", "UNKNOWN_ERROR"}, {"message", "错误: 请先登录后再使用 AI 匹配功能"}}));
  // A memberId must be a whole number. 1.5 already fails while the arguments are read, so the
  // answer is a plain text and not an object with an error code.
  auto wrong = spawn({{"jwtToken", tenant.admin.token}, {"text", "x"}, {"memberId", 1.5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value.get<std::string>().starts_with("invalid args `request` for command `spawn_background_ai_parse`"));
  // Nothing was started: no job and no progress ticker runs that could still send an event.
  EXPECT_EQ(runtime::account_tasks().running(), 0u);
  // Events could come from other threads, so the list is read under the lock here as well.
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(cloud.ai_log().empty());
}

TEST_F(Extraction, ABackgroundHeaderMappingHandsOverTheReplyAsReceivedOrFailsStrictly) {
  constexpr const char* kMapping = "Excel列名映射专家";
  // remarks is handed over unchanged although the prompt's list of system fields does not contain
  // it: the check is on the type of the values, not on their names.
  cloud.ai_script({kMapping, R"({"姓名":"name","备注":"remarks"})"});
  auto ok = invoke(app, "spawn_background_ai_excel",
                   {{"jwtToken", tenant.admin.token}, {"headers", {"姓名", "备注"}}, {"sampleRows", json::array({json::array({"张三", "vip"})})}});
  ASSERT_TRUE(ok.ok) << ok.value;
  auto done = task_events(ok.value.get<std::string>());
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].payload["progress"], 100);
  // The mapping travels as a string inside the payload, with the members in the order the model
  // wrote them.
  EXPECT_EQ(done[1].payload, (json{{"taskId", ok.value}, {"mappingResult", R"({"姓名":"name","备注":"remarks"})"}}));

  cloud.ai_script({kMapping, R"({"姓名":null})"});
  // Empty headers do not stop the task from starting; it fails later, on the null in the scripted
  // reply.
  auto bad = invoke(app, "spawn_background_ai_excel",
                    {{"jwtToken", tenant.admin.token}, {"headers", json::array()}, {"sampleRows", json::array()}});
  auto failed = task_events(bad.value.get<std::string>());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].payload["error"].get<std::string>().starts_with("错误: 校验失败: ")) << failed[0].payload;
  auto log = cloud.ai_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1]["system"].get<std::string>().starts_with(kMapping));
}

// Each step depends on the distance left to the ceiling. From 10 towards 95 the first three steps
// add 4 (14, 18, 22), the next eight add 3 (up to 46) and the twelfth adds 2, giving 48.
TEST(ProgressTicker, StepsShrinkTowardsTheCeiling) {
  std::vector<std::uint64_t> seen;
  // v is updated inside the call, so the loop ends once the ceiling is reached. This needs every
  // step below the ceiling to add at least 1; a step of 0 would loop for ever.
  for (std::uint64_t v = 10; v < 95;) seen.push_back(v = ai_task::next_tick(v, 95));
  // At one tick per 500 ms, 48 steps mean that the bar takes about 24 seconds to come to rest at
  // 95.
  EXPECT_EQ(seen.size(), 48u);
  EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + 12),
            (std::vector<std::uint64_t>{14, 18, 22, 25, 28, 31, 34, 37, 40, 43, 46, 48}));
  seen.clear();
  for (std::uint64_t v = 10; v < 90;) seen.push_back(v = ai_task::next_tick(v, 90));
  EXPECT_EQ(seen.size(), 46u);
  // With the ceiling at 90 there is less distance left at 18, so the third step adds 3 and gives
  // 21, where the run towards 95 gave 22.
  EXPECT_EQ(seen[2], 21u);
}

}  // namespace
}  // namespace corvalen::test
