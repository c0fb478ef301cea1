// Writes the seed corpora of the fuzz targets with the program's own writers and the fixed secrets
// of fuzz_support: `fuzz_make_seeds <corpus folder>` fills <corpus folder>/<target>/. The output is
// committed (fuzz/corpus); run again when a format changes.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commands/ai/helpers.hpp"
#include "commands/backup/backup_file.hpp"
#include "commands/backup/escrow_credential.hpp"
#include "commands/cloud_salt/salt_disk_cache.hpp"
#include "fuzz_support.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "support/pictures.hpp"
#include "sync/work_order_payload.hpp"
#include "utils/image.hpp"
#include "utils/time.hpp"

namespace {

namespace crypto = corvalen::crypto;
namespace fz = corvalen::fuzz;
using std::filesystem::path;

path g_root;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, crypto::ByteView bytes) {
  put(target, name, crypto::as_string(bytes));
}
template <typename T>
const T& must(const T& v) {
  if (!v) {
    std::fprintf(stderr, "a writer failed\n");
    std::exit(1);
  }
  return v;
}
std::string read_file(const path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void text_seeds() {
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58} + milliseconds{123};
  put("rfc3339", "utc", corvalen::timefmt::rfc3339_utc(t));
  put("rfc3339", "seconds", corvalen::timefmt::rfc3339_utc_seconds(t));
  put("rfc3339", "millis", corvalen::timefmt::utc_millis(t));
  put("rfc3339", "offset", "2025-12-31T08:00:00.123456789+08:00");
  put("rfc3339", "db_time", corvalen::timefmt::local_db_time(t));

  put("request_head", "post", "POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:1420\r\nX-Bridge-Token: t\r\n"
                              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  put("request_head", "get", "GET /events?token=t HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
  put("request_head", "twice", "POST /ipc/x HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n");

  put("ipc_args", "upload", R"({"params":{"entityType":"member","entityId":3,"filePath":"/tmp/a.png"},"flag":true})");
  put("ipc_args", "numbers", R"({"page":1,"pageSize":20,"ids":[1,2,3],"ratio":0.5,"name":"王小明","note":null})");
  put("ipc_args", "repeated", R"({"a":1,"a":2,"b":{"c":1,"c":2},"d":[{"e":1,"e":1}]})");

  put("json_record", "salt", R"({"salt":"00ff","expiresAt":"2030-01-01T00:00:00Z","matchmakerId":7,"ok":true})");
  put("json_record", "aliases", R"({"expires_at":"x","expiresAt":"y","tags":["a","b"],"n":-9223372036854775808})");

  put("ai_reply", "json", R"({"choices":[{"message":{"role":"assistant","content":"```json\n{\"name\":\"李雷\",\"age\":30}\n```"}}]})");
  put("ai_reply", "sse", "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"isRealPerson\\\":\"}}]}\n\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"true}\"}}]}\n\ndata: [DONE]\n\n");
  put("ai_reply", "empty", R"({"choices":[]})");

  // The first byte of an sse_stream input chooses the piece size.
  put("sse_stream", "chunks", std::string("\x02") + "data: {\"choices\":[{\"delta\":{\"content\":\"两人\"}}]}\r\n\r\n"
                                                "data: {\"choices\":[{\"delta\":{\"content\":\"很般配\"}}]}\n\ndata: [DONE]\n");
  put("sse_stream", "broken_utf8", std::string(1, '\0') + "data: \xe4\xb8\n\xf0\x9f\x98\x80\xc3\n");

  corvalen::sync::ProfileSnapshot profile{.name = "李雷", .gender = "男", .birth_date = "1990-05-01",
                                          .annual_income = 30, .highest_education = "本科", .height = 178,
                                          .avatar_url = std::nullopt};
  put("client_snapshot", "full",
      corvalen::sync::build_client_snapshot("c-0f4e2b7a", profile, "2026-01-02T03:04:05.000Z"));
  put("client_snapshot", "sparse", R"({"client_uid":"c-1","profile":{"height":1.5,"name":7}})");
}

void sealed_seeds() {
  std::string plain = "SQLite format 3";
  plain.push_back('\0');
  plain += std::string(48, 'x');
  std::vector<std::uint8_t> buffer(plain.begin(), plain.end());
  buffer.resize(buffer.size() + crypto::kAeadTagSize);
  auto header = must(crypto::seal_database_in_place(fz::fixed_key(), buffer));
  std::string file(header->begin(), header->end());
  file += crypto::as_string(buffer);
  put("sealed_file", "sealed", file);

  auto v2 = must(corvalen::backup::seal_backup(crypto::as_bytes(plain), fz::kBackupPassword, std::nullopt));
  put("backup_file", "v2", *v2);
  auto v3 = must(corvalen::backup::seal_backup(crypto::as_bytes(plain), fz::kBackupPassword, fz::fixed_key()));
  put("backup_file", "v3", *v3);

  corvalen::backup::EscrowCredential c{"/home/u/备份/b.qvx_bak", corvalen::backup::backup_digest(*v3),
                                       "SHA256:ab:cd:ef", "esc-0001"};
  put("escrow_credential", "credential", corvalen::backup::format_escrow_credential(c));

  put("field_blob", "blob", *must(crypto::encrypt_to_base64(fz::fixed_key(), crypto::as_bytes("13800138000"))));
  put("field_blob", "queue", *must(crypto::encrypt_queue_payload(fz::custody(), R"({"op":"upsert","id":3})")));
  put("field_blob", "phone", "+86 138-0013-8000");

  const auto master = fz::scratch_folder() / "master-seed";
  std::filesystem::create_directories(master);
  must(fz::custody().write_master_key_cache(master, fz::fixed_key()));
  put("master_key_cache", "cache", read_file(master / crypto::kMasterKeyCacheFile));

  fz::use_process_custody();
  const auto salt = fz::scratch_folder() / "salt-seed";
  std::filesystem::create_directories(salt);
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20);
  must(corvalen::write_salt_disk_cache(salt, fz::fixed_key(), expires, fz::kAccountId));
  put("salt_cache", "cache", read_file(salt / corvalen::kSaltCacheFile));
}

void image_seeds() {
  namespace test = corvalen::test;
  corvalen::image::Image img{5, 3, {}};
  for (int i = 0; i < 5 * 3; ++i) img.rgba.insert(img.rgba.end(), {std::uint8_t(i * 16), 80, 160, 255});
  put("image", "webp", test::encode_picture(test::PictureKind::Webp, img));
  put("image", "png", test::encode_picture(test::PictureKind::Png, img));
  put("image", "bmp", test::encode_picture(test::PictureKind::Bmp, img));
  put("image", "jpg", test::encode_picture(test::PictureKind::Jpeg, img));
  put("image", "gif-interlaced", test::encode_picture(test::PictureKind::Gif, img, true));
  // The smallest GIF: one 1x1 frame.
  put("image", "gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00"
                                  "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  g_root = argv[1];
  text_seeds();
  sealed_seeds();
  image_seeds();
  std::filesystem::remove_all(fz::scratch_folder());
  return 0;
}
