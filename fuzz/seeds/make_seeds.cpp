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
#include "db/sqlite.hpp"
#include "fuzz_support.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "platform/credential_store.hpp"
#include "support/pictures.hpp"
#include "sync/key_directory.hpp"
#include "sync/sync_event.hpp"
#include "sync/work_order_payload.hpp"
#include "utils/image.hpp"
#include "utils/time.hpp"

namespace {

namespace crypto = corvalen::crypto;
namespace fz = corvalen::fuzz;
using std::filesystem::path;

// main sets this before the first seed function runs, and put() builds its output paths from it.
path g_root;

// Creates the target's folder on demand and truncates an existing file, so a rerun replaces seeds
// of the same name but leaves files whose names are no longer written. Binary mode keeps line
// feeds as they are. The length comes from the view, so a NUL inside the bytes is kept, provided
// the caller built the text with std::string and not from a bare literal, which ends at its first
// NUL.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void put(const std::string& target, const std::string& name, crypto::ByteView bytes) {
  put(target, name, crypto::as_string(bytes));
}
// Stops the program with status 1 when a writer's result tests false. It returns a reference to
// its argument, so for a temporary the result is good only within the same full expression:
// callers either copy it with `auto x = must(...)` or use `*must(...)` directly as an argument.
template <typename T>
const T& must(const T& v) {
  if (!v) {
    std::fprintf(stderr, "a writer failed\n");
    std::exit(1);
  }
  return v;
}
// A file that cannot be opened gives an empty string, not an error, so callers read only what was
// written just before.
std::string read_file(const path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void text_seeds() {
  using namespace std::chrono;
  // A leap day two seconds before midnight, with milliseconds that are not zero: a slip in the
  // day, the carry or the fraction would show in the text.
  const auto t = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58} + milliseconds{123};
  put("rfc3339", "utc", corvalen::timefmt::rfc3339_utc(t));
  put("rfc3339", "seconds", corvalen::timefmt::rfc3339_utc_seconds(t));
  put("rfc3339", "millis", corvalen::timefmt::utc_millis(t));
  // Nine fraction digits and an offset: this is 2025-12-31T00:00:00.123456789Z, exactly eight
  // hours earlier on the UTC clock.
  put("rfc3339", "offset", "2025-12-31T08:00:00.123456789+08:00");
  put("rfc3339", "db_time", corvalen::timefmt::local_db_time(t));

  put("phone_number", "mobile", "13912345678");
  put("phone_number", "full_width", "１３９１２３４５６７８");
  put("phone_number", "spaced_country", "86 139 1234 5678");
  put("phone_number", "landline", "+86 21 6234 5678");
  put("phone_number", "international", "001 415 555 0100");
  put("phone_number", "placeholder", "未留");
  // A long number in the scientific form spreadsheets use; it reads as 13800100000, with the last
  // digits already lost.
  put("phone_number", "shortened", "1.38001E+10");

  put("request_head", "post", "POST /ipc/get_settings HTTP/1.1\r\nHost: 127.0.0.1:1420\r\nX-Bridge-Token: t\r\n"
                              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  put("request_head", "get", "GET /events?token=t HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
  put("request_head", "twice", "POST /ipc/x HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n");
  // The two names differ only in case. HTTP field names ignore case, so this is one header given
  // twice with different values.
  put("request_head", "twice_authorization",
      "POST /ipc/x HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\nauthorization: Bearer u\r\n\r\n");
  put("request_head", "twice_origin", "GET /events HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n");

  put("ipc_args", "upload", R"({"params":{"entityType":"member","entityId":3,"filePath":"/tmp/a.png"},"flag":true})");
  put("ipc_args", "numbers", R"({"page":1,"pageSize":20,"ids":[1,2,3],"ratio":0.5,"name":"王小明","note":null})");
  // The same key is repeated at three places: the top level, a nested object and an object inside
  // an array.
  put("ipc_args", "repeated", R"({"a":1,"a":2,"b":{"c":1,"c":2},"d":[{"e":1,"e":1}]})");

  {
    auto repeat = [](std::string_view piece, int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += piece;
      return s;
    };
    // 512 arrays inside one another, against the 601 levels of past_limit below (one object and
    // 600 arrays).
    put("json_text", "at_limit", std::string(512, '[') + std::string(512, ']'));
    put("json_text", "past_limit", R"({"a":)" + std::string(600, '[') + std::string(600, ']') + "}");
    // Each repeated piece opens an object and an array, so 255 of them make 510 levels and the
    // innermost object is level 511, one less than at_limit. The repeated key sits at the very
    // bottom.
    put("json_text", "deep_objects", repeat(R"({"k":[)", 255) + R"({"x":1,"x":2})" + repeat("]}", 255));
    // Wide instead of deep: 5001 empty objects at the second level.
    put("json_text", "many_objects", "[" + repeat("{},", 5000) + "{}]");
    put("json_text", "many_keys", "{" + repeat(R"("k":1,)", 2000) + R"("z":[{"a":1,"a":[2]}]})");
    put("json_text", "values", R"({"n":[0,-1,1.5e300,18446744073709551615,-9223372036854775808],"s":"\u00e9\ud83d\ude00",)"
                               R"("b":[true,false,null],"e":{},"a":[]})");
  }
  put("json_record", "salt", R"({"salt":"00ff","expiresAt":"2030-01-01T00:00:00Z","matchmakerId":7,"ok":true})");
  // Both spellings of one field appear with different values, so a reader that accepts either has
  // to choose.
  put("json_record", "aliases", R"({"expires_at":"x","expiresAt":"y","tags":["a","b"],"n":-9223372036854775808})");

  // The content is JSON inside a Markdown fence inside a JSON string; in a raw string the \n and
  // \" are left for the JSON parser to decode.
  put("ai_reply", "json", R"({"choices":[{"message":{"role":"assistant","content":"```json\n{\"name\":\"李雷\",\"age\":30}\n```"}}]})");
  // Neither delta is valid JSON alone; joined they give {"isRealPerson":true}.
  put("ai_reply", "sse", "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"isRealPerson\\\":\"}}]}\n\n"
                         "data: {\"choices\":[{\"delta\":{\"content\":\"true}\"}}]}\n\ndata: [DONE]\n\n");
  put("ai_reply", "empty", R"({"choices":[]})");

  // The first byte of an sse_stream input chooses the piece size.
  put("sse_stream", "chunks", std::string("\x02") + "data: {\"choices\":[{\"delta\":{\"content\":\"两人\"}}]}\r\n\r\n"
                                                "data: {\"choices\":[{\"delta\":{\"content\":\"很般配\"}}]}\n\ndata: [DONE]\n");
  // Selector 0, then a three-byte character cut after two bytes by a line feed, a whole four-byte
  // character, and a lone lead byte before the last line feed.
  put("sse_stream", "broken_utf8", std::string(1, '\0') + "data: \xe4\xb8\n\xf0\x9f\x98\x80\xc3\n");

  corvalen::sync::ProfileSnapshot profile{.name = "李雷", .gender = "男", .birth_date = "1990-05-01",
                                          .annual_income = 30, .highest_education = "本科", .height = 178,
                                          .avatar_url = std::nullopt};
  put("client_snapshot", "full",
      corvalen::sync::build_client_snapshot("c-0f4e2b7a", profile, "2026-01-02T03:04:05.000Z"));
  // Written by hand because the types are wrong on purpose: a fractional height and a number as
  // the name.
  put("client_snapshot", "sparse", R"({"client_uid":"c-1","profile":{"height":1.5,"name":7}})");
}

void sealed_seeds() {
  std::string plain = "SQLite format 3";
  // Added on its own because a literal's conversion to std::string stops at a NUL. The text is now
  // SQLite's 16-byte file header, and the 48 bytes that follow make the plaintext 64 bytes long.
  plain.push_back('\0');
  plain += std::string(48, 'x');
  std::vector<std::uint8_t> buffer(plain.begin(), plain.end());
  // Sealing works in place, so the buffer needs room for the authentication tag after the
  // plaintext before the call.
  buffer.resize(buffer.size() + crypto::kAeadTagSize);
  auto header = must(crypto::seal_database_in_place(fz::fixed_key(), buffer));
  // The header is returned apart from the buffer and goes first in the file, where the reader
  // checks it before it opens the rest.
  std::string file(header->begin(), header->end());
  file += crypto::as_string(buffer);
  put("sealed_file", "sealed", file);

  namespace backup = corvalen::backup;
  // The key is derived from the password and the backup salt alone. The derived key is a temporary
  // that lives until the sealing call returns, so it can be passed on directly.
  auto v2 = must(backup::seal_backup_with_key(
      crypto::as_bytes(plain), backup::kVersionPasswordOnly, fz::fixed_backup_salt(),
      *must(backup::derive_backup_key_v2(fz::kBackupPassword, fz::fixed_backup_salt()))));
  put("backup_file", "v2", *v2);
  // The v3 derivation takes a third input besides the password and salt, here fixed_key(). The
  // version constant and the derivation function have to be changed together.
  auto v3 = must(backup::seal_backup_with_key(
      crypto::as_bytes(plain), backup::kVersionCloudSalt, fz::fixed_backup_salt(),
      *must(backup::derive_backup_key_v3(fz::kBackupPassword, fz::fixed_backup_salt(), fz::fixed_key()))));
  put("backup_file", "v3", *v3);

  // The digest is taken over the v3 backup's sealed bytes, so the credential matches that seed and
  // has to be built after it.
  corvalen::backup::EscrowCredential c{"/home/u/备份/b.qvx_bak", corvalen::backup::backup_digest(*v3),
                                       "SHA256:ab:cd:ef", "esc-0001"};
  put("escrow_credential", "credential", corvalen::backup::format_escrow_credential(c));

  put("field_blob", "blob", *must(crypto::encrypt_to_base64(fz::fixed_key(), crypto::as_bytes("13800138000"))));
  put("field_blob", "queue", *must(crypto::encrypt_queue_payload(fz::custody(), R"({"op":"upsert","id":3})")));
  // A plain phone number beside the two encrypted forms, so the corpus also holds a value that was
  // never encrypted.
  put("field_blob", "phone", "+86 138-0013-8000");

  const auto master = fz::scratch_folder() / "master-seed";
  std::filesystem::create_directories(master);
  // The cache writer writes to a folder, not to memory, so the seed goes through the scratch
  // folder and is read back as the exact file bytes.
  must(fz::custody().write_master_key_cache(master, fz::fixed_key()));
  put("master_key_cache", "cache", read_file(master / crypto::kMasterKeyCacheFile));

  // The salt cache writer is given no custody as an argument, so the process-wide one is set up
  // first; the salt_cache target does the same before it reads.
  fz::use_process_custody();
  const auto salt = fz::scratch_folder() / "salt-seed";
  std::filesystem::create_directories(salt);
  // 24 * 365 * 20 = 175200 hours, about twenty years from the run. An expired cache is removed by
  // its reader, so a near date would soon make the committed seed useless. It also makes this seed
  // differ from run to run.
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 20);
  must(corvalen::write_salt_disk_cache(salt, fz::fixed_key(), expires, fz::kAccountId));
  put("salt_cache", "cache", read_file(salt / corvalen::kSaltCacheFile));
}

// The replies of the cloud service and the relay as the readers receive them.
void cloud_seeds() {
  // Hex doubles the length, so a 32-byte key gives the 64 digits that the salt_reply target
  // demands of a stored salt. The same text serves as the master key in the escrow replies.
  const std::string salt_hex = crypto::hex_encode(fz::fixed_key().view());
  put("salt_reply", "features",
      R"({"salt":")" + salt_hex + R"(","expires_at":"2045-01-01T00:00:00+08:00","revoked":false,)"
      R"("tenant_features":{"sensitive_plaintext_v2":true}})");
  put("salt_reply", "error", R"({"code":"SALT_REVOKED","message":"revoked"})");

  put("devices_reply", "registered",
      R"({"deviceId":"3f0c2a1e","deviceName":"前台电脑","created":"2026-01-02T03:04:05Z"})");
  put("devices_reply", "limit",
      R"({"device_id":"d-2","device_limit_reached":true,"devices":[{"deviceId":"d-1","platform":"linux",)"
      R"("revoked":false,"lastSeenAt":"2026-01-02T03:04:05Z","created":"2025-12-01T00:00:00Z"}]})");
  put("devices_reply", "list", R"({"devices":[{"device_id":"d-1","device_name":"笔记本"}]})");

  // The hash is taken over the raw key bytes, not over their hex text. In recover_all below the
  // hash is "00", which is too short to be any SHA-256.
  put("escrow_reply", "recover",
      R"({"master_key":")" + salt_hex + R"(","master_key_hash":")" + crypto::hex_encode(crypto::sha256(fz::fixed_key().view())) +
          R"("})");
  put("escrow_reply", "status", R"({"escrowed":true,"updated_at":"2026-01-02T03:04:05Z"})");
  put("escrow_reply", "recover_all",
      R"({"keys":[{"master_key":")" + salt_hex + R"(","master_key_hash":"00","escrowed_at":"2026-01-02T03:04:05Z"}]})");

  put("invitations_reply", "object",
      R"({"invitations":[{"invitation_token":"inv-1","status":"pending","local_matchmaker_id":20,)"
      R"("matchmaker_name":"赵红娘","account_status":null}]})");
  // The positional form of the same reply: the outer array is the reply, the next its list, the
  // innermost one invitation with its values in the order of the object seed above.
  put("invitations_reply", "array", R"([[["inv-2","accepted",21,null,"active"]]])");

  put("sts_credentials", "object",
      R"({"accessKeyId":"STS.a","accessKeySecret":"s","securityToken":"t","region":"vantlor-local",)"
      R"("bucket":"corvalen-ai","objectKey":"ai-tmp/7/照片 1.png"})");
  // The six values of the object form by position; the object seed's key also has a space and
  // characters outside ASCII.
  put("sts_credentials", "array", R"(["STS.a","s","t","vantlor-local","corvalen-ai","ai-tmp/7/a.pdf"])");

  put("role_check", "admin", std::string(1, '\0') + R"({"role":"admin","id":7})");
  // The first byte indexes the target's status table: 3 gives 401, while the 0 of the admin seed
  // gives 200.
  put("role_check", "refused", std::string(1, '\3') + R"({"code":"UNAUTHORIZED"})");

  auto segment = [](std::string_view json) { return crypto::base64url_encode(crypto::as_bytes(json)); };
  // Header and claims are encoded from readable JSON; the third part is a fixed text that is not
  // computed from them.
  put("jwt_claims", "token",
      segment(R"({"alg":"HS256","typ":"JWT"})") + "." +
          segment(R"({"sub":"u-7","matcherDbId":7,"role":"staff","exp":2000000000})") + ".c2lnbmF0dXJl");

  // Deriving both public keys from the fixed key gives real curve keys that are the same on each
  // run.
  auto identity = must(crypto::ed25519_public_of(fz::fixed_key()));
  auto ephemeral = must(crypto::x25519_public_of(fz::fixed_key()));
  put("key_directory", "entry",
      R"({"identity_public_key":")" + crypto::hex_encode(*identity) + R"(","ephemeral_public_key":")" +
          crypto::hex_encode(*ephemeral) + R"(","ephemeral_key_created_at":"2026-01-02T03:04:05Z"})");
  put("key_directory", "upload", corvalen::sync::public_keys_upload_body(*identity, *ephemeral, fz::kAccountId));

  put("update_manifest", "offer",
      R"({"version":"v1.2.0-rc.1","notes":"修复","pub_date":"2026-01-02T03:04:05Z",)"
      R"("url":"https://updates.example/corvalen-1.2.0.AppImage","signature":"dW50cnVzdGVk"})");
  put("update_manifest", "older", R"({"version":"0.8.9","url":"http://x/y","signature":"s"})");

  // Prose before the array, objects mixed with an [id, score] pair, and one score of 101.
  put("ai_scores", "batch", R"(好的：[{"candidateId":1,"score":88},{"candidateId":42,"score":101},[2,60]])");
  put("ai_scores", "reply", R"({"choices":[{"message":{"role":"assistant","content":"[[3,70]]"}}]})");
  put("ai_scores", "pair", R"({"score":76,"analysis":"两人都喜欢旅行","pitch_script":"周末一起去爬山"})");
  // The score is the largest unsigned 32-bit value, and the script is under match_script instead
  // of the pitch_script of the seed above.
  put("ai_scores", "deep", R"({"score":4294967295,"analysis":"…","match_script":"…"})");

  put("recovery_marker", "marker", R"({"last_recovery_ts":1767225600})");
  // The file store's own file, as custody() wrote it.
  put("credential_file", "store", read_file(fz::scratch_folder() / "custody" / "credentials.json"));
}

// The restore file's readers: selector byte 0, a small account database; 1, a marker.
void restore_seeds() {
  const path db = fz::scratch_folder() / "restore_seed.db";
  std::filesystem::create_directories(db.parent_path());
  // A file left by an interrupted run would already hold the table, and CREATE TABLE would then
  // fail.
  std::filesystem::remove(db);
  {
    // The connection lives only in this block, so it is closed before read_file runs. If the
    // database uses a write-ahead log, closing the last connection moves its pages into the main
    // file.
    auto c = corvalen::db::Connection::open(db);
    must(c);
    must(c->exec("CREATE TABLE members (id INTEGER PRIMARY KEY, name TEXT)"));
    must(c->exec("INSERT INTO members (name) VALUES ('客户')"));
  }
  put("restore_file", "database", std::string(1, '\0') + read_file(db));
  // The two literals stay apart because a hex escape takes every hex digit that follows: written
  // as one, the 4 and the 2 would become part of the escape.
  put("restore_file", "marker", std::string("\x01") + "42");
  put("restore_file", "marker-space", std::string("\x01") + " 7\n");
}

// Received events: the selector byte of sync_appliers (event type in the low bits, sender in the
// high ones) and of delivery_receipt (state and reason), then the data or the plaintext.
void sync_seeds() {
  using nlohmann::json;
  // Used for the member_created case and again as the data of the delivery_receipt event. In
  // nlohmann's braces a list of pairs that start with a string becomes an object, so extra_profile
  // needs its double braces to be one.
  const json member = {{"client_uid", "c-1"}, {"matchmaker_id", 10}, {"name", "张三"}, {"gender", "男"},
                       {"height", 178}, {"updated_at", "2026-02-01 09:00:00"}, {"sensitive_revision", 1},
                       {"extra_profile", {{"hobby", "徒步"}}}};
  // The position carries the meaning: entry i is written under the name kSyncEventTypes[i] with
  // selector byte i. The order has to follow that table, the list cannot be longer than it, and an
  // entry put in the middle shifts all later ones.
  const json cases[] = {
      member,                                                                            // member_created
      {{"client_uid", "c-2"}, {"matchmaker_id", 20}, {"name", "李四"}, {"updated_at", "2026-03-01 09:00:00"}},
      {{"client_uid", "c-1"}, {"matchmaker_id", 10}},                                    // member_deleted
      {{"ephemeral_public_key", std::string(64, 'a')}, {"key_version", 2}},              // key_rotation
      {{"client_uid", "c-1"}, {"matchmaker_id", 10}, {"action_type", "备注"}, {"content", "见面顺利"},
       {"created_at", "2026-03-01 10:00:00"}},                                           // activity_log_created
      {{"client_uid", "c-2"}, {"new_matchmaker_id", 10}, {"new_matchmaker_name", "李红娘"}},  // member_transferred
      {{"work_order_uid", "w-1"}, {"initiator_client_uid", "c-1"}, {"target_client_uid", "c-2"},
       {"status", "待双方确认"}, {"created_at", "2025-01-01 09:00:00"}, {"updated_at", "2025-01-01 09:00:00"},
       {"work_order_type", "collaboration"}, {"initiator_profile", {{"name", "张三"}}}, {"tombstoned_at", nullptr}},
      {{"progress_uid", "p-1"}, {"work_order_uid", "w-1"}, {"seq", 1}, {"record_time", "2025-03-01 10:00:00"},
       {"content", "第一次见面"}, {"score_delta", 2.5}},                                  // work_order_progress_appended
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Sender 1 (the superior) in the high bits: selector i.
    put("sync_appliers", std::string(corvalen::sync::kSyncEventTypes[i]), std::string(1, char(i)) + cases[i].dump());
  }
  auto event = corvalen::sync::new_sync_event("member_updated", member, 10);
  auto plaintext = *must(corvalen::sync::serialize_sync_event(event));
  // The low two bits are the state and the bits above them the reason: 1 | (13 << 2) = 53 is state
  // 1 with reason 13. The deferred seed's 0 | (1 << 2) = 4 is state 0 with reason 1.
  put("delivery_receipt", "delivered", std::string(1, char(1 | (13 << 2))) + plaintext);
  put("delivery_receipt", "deferred", std::string(1, char(0 | (1 << 2))) + plaintext);
}

void image_seeds() {
  namespace test = corvalen::test;
  corvalen::image::Image img{5, 3, {}};
  // Red runs from 0 to 14 * 16 = 224, so it fits a byte and no two of the 15 pixels are equal; a
  // swapped or turned pixel can be told apart.
  for (int i = 0; i < 5 * 3; ++i) img.rgba.insert(img.rgba.end(), {std::uint8_t(i * 16), 80, 160, 255});
  put("image", "webp", test::encode_picture(test::PictureKind::Webp, img));
  put("image", "png", test::encode_picture(test::PictureKind::Png, img));
  put("image", "bmp", test::encode_picture(test::PictureKind::Bmp, img));
  put("image", "jpg", test::encode_picture(test::PictureKind::Jpeg, img));
  // EXIF orientations 6 and 8 are quarter turns, so an upright 5x3 picture becomes 3x5.
  put("image", "jpg-exif-6", test::with_exif_orientation(test::encode_picture(test::PictureKind::Jpeg, img), 6));
  put("image", "jpg-exif-8-ii", test::with_exif_orientation(test::encode_picture(test::PictureKind::Jpeg, img), 8, true));
  // Interlaced GIF rows are stored in passes; three rows are enough to change the order, to 0, 2,
  // 1.
  put("image", "gif-interlaced", test::encode_picture(test::PictureKind::Gif, img, true));
  // The smallest GIF: one 1x1 frame.
  put("image", "gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00"
                                  "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35));
}


// The bridge's routes (fuzz/bridge_routes.cpp: "@FILEKEY@" and "@DATA@" stand for the file
// cookie's key and the data folder), the single-instance guard, the background tasks' replies and
// the progress analysis' reply.
void route_seeds() {
  const std::string token = "fuzz-bridge-token-0123456789abcdef";
  // The port recurs in the file cookie's name, the Origin of ipc_origin and the Host of the avatar
  // request; change them together.
  const std::string host = "Host: 127.0.0.1:40404\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string cookie = "Cookie: theme=dark; corvalen_files_40404=@FILEKEY@\r\n";
  // Each header passed in has to end with its own CRLF, since only Content-Length and the empty
  // line are added here. The length is counted from the body, so even the seeds with broken JSON
  // are complete requests.
  auto post = [&](std::string_view target, std::string_view headers, std::string_view body) {
    return std::string("POST ") + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  auto get = [&](std::string_view target, std::string_view headers) {
    return std::string("GET ") + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
  };
  put("bridge_routes", "ipc", post("/ipc/get_settings", host + auth + "Content-Type: application/json\r\n", R"({"a":1})"));
  // %7C is an escaped '|', so the command name is only whole after decoding.
  put("bridge_routes", "ipc_data_dir", post("/ipc/path%7Capp_data_dir", host + auth, ""));
  put("bridge_routes", "ipc_bad_json", post("/ipc/x", host + auth, "{\"a\":[1,"));
  put("bridge_routes", "ipc_no_token", post("/ipc/x", host + "Authorization: Bearer nope\r\n", "{}"));
  put("bridge_routes", "ipc_origin", post("/ipc/x", host + "Origin: http://localhost:40404\r\n" + auth, "[]"));
  put("bridge_routes", "upload", post("/upload-file?extension=png", host + auth, "\x89PNG\r\n\x1a\n...."));
  // The first extension decodes to "p/ng", and a second one follows under the same name.
  put("bridge_routes", "upload_odd_extension", post("/upload-file?extension=p%2Fng&extension=txt", host + auth, "x"));
  put("bridge_routes", "local_file",
      get("/local-file/@DATA@/attachments/7/note.txt?name=%E7%AC%94%E8%AE%B0.txt", host + cookie));
  // Both ends of a byte range count, so 2-5 asks for four bytes.
  put("bridge_routes", "local_file_range", get("/local-file/@DATA@/attachments/7/picture.png", host + cookie + "Range: bytes=2-5\r\n"));
  // %22 is a double quote, which matters wherever the name is put inside a quoted header value.
  put("bridge_routes", "local_file_html", get("/local-file/@DATA@/attachments/7/page.html?name=a%22b.html", host + cookie));
  put("bridge_routes", "local_file_link", get("/local-file/@DATA@/attachments/7/link.txt", host + cookie));
  put("bridge_routes", "local_file_up", get("/local-file/@DATA@/attachments/up/secret.txt", host + cookie));
  // The slash is escaped, so "../secret.txt" is a single path segment until it is decoded.
  put("bridge_routes", "local_file_dots", get("/local-file/@DATA@/avatars/..%2fsecret.txt", host + cookie));
  put("bridge_routes", "avatar", get("/local-file/@DATA@/avatars/7.jpg", "Host: localhost:40404\r\n" + cookie));
  put("bridge_routes", "asset", get("/", host + "Accept-Encoding: br, gzip\r\n"));
  // An escaped "..", an escaped NUL, a repeated parameter and %zz, which is not a valid escape.
  put("bridge_routes", "asset_escapes", get("/assets/%2e%2e/%00index.html?v=1&v=%zz", host));
  put("bridge_routes", "events_wrong_token", get("/events?token=nope&token=x", host));
}

void instance_seeds() {
  // The length is given because these are raw key bytes, which need not end in or be free of NULs.
  // The seeds then vary what follows the 16 bytes: the word, nothing, another word of four
  // letters, and the word with 20 extra bytes.
  std::string nonce(reinterpret_cast<const char*>(fz::fixed_key().view().data()), 16);
  put("single_instance", "show", nonce + "show");
  put("single_instance", "nonce", nonce);
  put("single_instance", "other", nonce + "hide");
  put("single_instance", "long", nonce + "show" + std::string(20, 'x'));
}

void ai_task_seeds() {
  put("ai_task_reply", "mapping", R"({"姓名":"name","电话":"phone","爱好":"hobbies","备注":"unknown_field"})");
  put("ai_task_reply", "profile", R"({"name":"李雷","age":30,"gender":"男","height":"178","hobbies":["跑步"]})");
  put("ai_task_reply", "scores", "分数如下：[{\"candidateId\":3,\"score\":88},[4,61]] 完");
  // The line feed is a separate ordinary literal because the raw string would keep \n as two
  // characters.
  put("ai_task_reply", "quota", R"({"error":"ERR_LIMIT_EXCEEDED","message":"今日额度已用完"})" "\n");
  // Ends after two bytes of a three-byte character, with the string and the object still open.
  put("ai_task_reply", "broken", "{\"name\":\"\xe6\x9d");
  // The first eight bytes of a progress_reply input are the previous score as a double.
  double previous = 62.5;
  // Copies the double's bytes in this machine's byte order, not as decimal text.
  std::string score(reinterpret_cast<const char*>(&previous), sizeof previous);
  put("progress_reply", "reply", score + R"({"extracted_progress":"见面两次","ai_advice":"多聊","ai_script":"你好","new_score":71.5})");
  // Eight zero bytes are the double 0.0. The new score is a string and the advice a number, so
  // both have the wrong type.
  put("progress_reply", "no_score", std::string(8, '\0') + R"({"new_score":"80","ai_advice":7})");
  put("progress_reply", "not_json", score + "好的，分数 80");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    // Status 2 is wrong usage; a writer that fails ends with 1 through must().
    return 2;
  }
  g_root = argv[1];
  text_seeds();
  // Has to run before cloud_seeds: it is the step that uses custody(), and cloud_seeds then reads
  // the credentials.json left in the custody folder, which would come back empty if it were not
  // there yet.
  sealed_seeds();
  cloud_seeds();
  sync_seeds();
  image_seeds();
  restore_seeds();
  route_seeds();
  instance_seeds();
  ai_task_seeds();
  // Last, because sealed_seeds, cloud_seeds and restore_seeds read their files back from this
  // folder.
  std::filesystem::remove_all(fz::scratch_folder());
  return 0;
}
