/*
 * Finds, downloads, verifies and installs a new program file, then records which program to start
 * after exit. run_update_call is the entry: a check turns the manifest into an offer and stores it
 * in g_offer, and a later install call works on its own copy, so an install needs an earlier check
 * that found something. The install job runs download_package, verify_package and install_package
 * in that order on a pool thread, and a failure in one of them ends the chain with a text for the
 * page. The stored offer, the restart path and the installing flag are shared between threads and
 * are touched only under g_mutex.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "domain/http.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "runtime/worker_pool.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"
#include "utils/json_text.hpp"

#ifndef CORVALEN_UPDATE_PUBKEY
#define CORVALEN_UPDATE_PUBKEY ""
#endif

namespace corvalen::updater {
namespace {

constexpr const char* kTarget = "corvalen::updater";
// 536,870,912 bytes. download_package tests it twice: against the announced length and against the
// bytes that really arrive.
constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

// The public half of the test key corvalen-cloud signs its packages with; trusted only by builds
// configured with CORVALEN_TRUST_TEST_UPDATE_KEY.
[[maybe_unused]] constexpr std::string_view kTestPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkQyMTQzQjM4OTdCNENDNwpSV1RIVEh1SnMwTWhMUmpad2ZveTQrM0d5YzNBK3"
    "JUcDZmYVFQNEVmQ3NVd1BNRlRkRXFXSGROTgo=";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits at line feeds, trims each piece and drops empty ones, so CRLF endings, blank lines and a
// trailing newline do not change the line counts the parsers below insist on: "a\r\n\nb\n" gives
// "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that a last line without a newline is still handled; once end equals the
  // text size, start becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// A minisign text handed over either as it is or as the Base64 of it (the manifest's form).
std::string unwrap_base64_text(std::string_view text) {
  auto t = trim(text);
  if (t.starts_with("untrusted comment:")) return t;
  if (auto decoded = crypto::base64_decode(t)) {
    std::string s(decoded->begin(), decoded->end());
    if (s.starts_with("untrusted comment:")) return s;
  }
  // A bare key line ends up here: it is valid Base64 itself, but what it decodes to lacks the
  // comment prefix, so the undecoded text is kept.
  return t;
}

// Callers read the result at fixed offsets without further checks, so the exact size demanded here
// is what keeps those reads in bounds.
std::expected<crypto::Bytes, std::string> decode_line(const std::string& line, std::size_t size, const char* what) {
  auto bytes = crypto::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::unexpected(fmt::format("{}格式不正确", what));
  return *bytes;
}

std::mutex g_mutex;
std::optional<UpdateOffer> g_offer;  // the last offer "updater|check" found
std::optional<std::filesystem::path> g_restart;
// Set when an install call is accepted and cleared by the job's finish step, so one install runs
// at a time.
bool g_installing = false;

// The installed program: /proc/self/exe, without the " (deleted)" the kernel adds once an update
// has been renamed over the file this process was started from.
std::expected<std::filesystem::path, std::string> installed_program() {
  auto p = platform::current_executable();
  if (!p) return p;
  std::string s = p->string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Without the cut, a second install or a restart from a process that has already been updated
  // would aim at a path ending in " (deleted)".
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return std::filesystem::path(s);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(unwrap_base64_text(text));
  if (!lines.empty() && lines.front().starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected("公钥格式不正确");
  // 42 bytes: a 2-byte algorithm mark, the 8-byte key id, then the 32-byte key. The copies below
  // start at offsets 2 and 10 accordingly.
  auto bytes = decode_line(lines.front(), 42, "公钥");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("公钥不是 Ed25519 密钥");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

bool is_loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 host contains colons itself, so it is cut at the bracket instead of at a port colon:
  // "[::1]:8080" becomes "[::1]".
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::vector<PublicKey> trusted_keys([[maybe_unused]] std::string_view package_url) {
  std::vector<PublicKey> keys;
  std::vector<std::string_view> texts{CORVALEN_UPDATE_PUBKEY};
#ifdef CORVALEN_TRUST_TEST_UPDATE_KEY
  if (is_loopback_url(package_url)) texts.push_back(kTestPublicKey);
#endif
  for (auto text : texts) {
    if (text.empty()) continue;
    // An unreadable key is logged and left out, not fatal. The list may therefore come back empty,
    // and verify_package then refuses every package at its key lookup.
    if (auto key = parse_public_key(text)) keys.push_back(*key);
    else log::error(kTarget, "[OTA] 内置的更新公钥无法读取: {}", key.error());
  }
  return keys;
}

std::expected<void, std::string> verify_package(crypto::ByteView package, std::string_view signature,
                                                std::span<const PublicKey> keys) {
  auto lines = lines_of(unwrap_base64_text(signature));
  // untrusted comment, signature line, trusted comment, global signature
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return std::unexpected("签名格式不正确");
  // 74 bytes: the 2-byte algorithm mark, the 8-byte key id and the 64-byte Ed25519 signature,
  // which is why the id is compared at offset 2 and the signature starts at offset 10.
  auto sig = decode_line(lines[1], 74, "签名");
  if (!sig) return std::unexpected(sig.error());
  auto global = decode_line(lines[3], 64, "签名");
  if (!global) return std::unexpected(global.error());

  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return std::unexpected("不支持的签名算法");
  // The key id only selects which key to try; it proves nothing until the signature verifies under
  // that key.
  auto key = std::find_if(keys.begin(), keys.end(),
                          [&](const PublicKey& k) { return std::equal(k.key_id.begin(), k.key_id.end(), sig->begin() + 2); });
  if (key == keys.end()) return std::unexpected("签名所用的密钥不受本程序信任");

  crypto::ByteView signature_bytes(sig->data() + 10, 64);
  // Declared outside the branch because message may point into it until the verification below.
  std::array<std::uint8_t, 64> hashed{};
  crypto::ByteView message = package;
  if (prehashed) {
    hashed = crypto::blake2b512(package);
    message = crypto::ByteView(hashed.data(), hashed.size());
  }
  if (!crypto::ed25519_verify(key->key, message, signature_bytes)) return std::unexpected("签名与安装包内容不符");

  std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so a comment taken from another signature does not verify here.
  crypto::Bytes global_message(signature_bytes.begin(), signature_bytes.end());
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (!crypto::ed25519_verify(key->key, global_message, *global)) return std::unexpected("签名的附注被改动过");
  return {};
}

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

bool is_newer_version(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (v.starts_with('v')) v.remove_prefix(1);
    // The suffix is cut off before the split at dots; otherwise the "2" of "1.4.0-beta.2" would
    // count as a fourth version number.
    auto dash = v.find('-');
    bool pre = dash != std::string_view::npos;
    std::string_view core = v.substr(0, dash);
    std::vector<long> parts;
    while (!core.empty()) {
      auto dot = core.find('.');
      auto piece = core.substr(0, dot);
      long n = 0;
      // The result is not checked: a piece without leading digits stays 0, and "3rc1" gives 3.
      std::from_chars(piece.data(), piece.data() + piece.size(), n);
      parts.push_back(n);
      if (dot == std::string_view::npos) break;
      core.remove_prefix(dot + 1);
    }
    // Pads to at least three numbers, so "1.2" equals "1.2.0"; longer versions keep all their
    // parts, and the shorter side is padded again below.
    parts.resize(std::max<std::size_t>(parts.size(), 3), 0);
    return std::pair{parts, pre};
  };
  auto [pa, prea] = split(a);
  auto [pb, preb] = split(b);
  auto n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  // Vectors compare number by number from the left: {0,10,0} beats {0,9,1} because 10 > 9, where a
  // text comparison would say the opposite.
  if (pa != pb) return pa > pb;
  // With equal numbers only a plain version over a pre-release is newer: "1.2.0" beats
  // "1.2.0-rc1", but "1.2.0-rc2" does not beat "1.2.0-rc1".
  return !prea && preb;
}

std::expected<std::optional<UpdateOffer>, std::string> fetch_update_offer(std::string_view base_url,
                                                                          std::string_view current_version) {
  http::Request req;
  req.url = fmt::format("{}/api/v1/system/app-versions/update.json?current_version={}&target={}&arch={}",
                        base_url, current_version, update_target(), update_arch());
  req.timeout = std::chrono::seconds(30);
  auto res = http::shared_http_client().send(req);
  if (!res) return std::unexpected(fmt::format("无法连接更新服务: {}", res.error().message));
  // An empty optional inside a successful result means "no update", which callers must keep apart
  // from the error case.
  if (res->status == 204) return std::optional<UpdateOffer>{};
  if (res->status != 200) return std::unexpected(fmt::format("更新服务返回 {}", http::status_text(res->status)));
  return read_update_manifest(res->body, current_version);
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view manifest,
                                                                            std::string_view current_version) {
  auto body = json_text::parse_or_discarded(manifest);
  if (!body.is_object()) return std::unexpected("更新清单不是合法的 JSON");
  // A missing key and a value that is not a string both read as empty, so the check below covers
  // both for the required fields, while notes and pub_date may stay empty.
  auto text = [&](const char* k) {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Filled by position and all members are strings, so reordering the fields of UpdateOffer would
  // swap values without a compile error.
  UpdateOffer offer{text("version"), text("notes"), text("pub_date"), text("url"), text("signature")};
  if (offer.version.empty() || offer.url.empty() || offer.signature.empty())
    return std::unexpected("更新清单缺少版本、下载地址或签名");
  if (!offer.url.starts_with("https://") && !offer.url.starts_with("http://"))
    return std::unexpected("更新清单的下载地址不是 HTTP 地址");
  if (!is_newer_version(offer.version, current_version)) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<std::string, std::string> download_package(const UpdateOffer& offer, const ProgressSink& progress) {
  // The size first, so that the page can show a total; a server that does not say leaves it open.
  std::optional<std::uint64_t> length;
  {
    http::Request head;
    head.method = "HEAD";
    head.url = offer.url;
    head.timeout = std::chrono::seconds(30);
    // A failed or refused HEAD request is no error; the download goes on with an unknown total.
    if (auto r = http::shared_http_client().send(head); r && r->ok()) {
      if (auto h = r->header("content-length")) {
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(h->data(), h->data() + h->size(), n);
        // The whole header value must be a number; "123abc" leaves the length unknown instead of
        // reading as 123.
        if (ec == std::errc() && p == h->data() + h->size()) length = n;
      }
    }
  }
  if (length && *length > kMaxPackageBytes) return std::unexpected("安装包过大");
  progress({{"event", "Started"}, {"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}});

  std::string bytes;
  long status = 0;
  bool too_large = false;
  http::Request req;
  req.url = offer.url;
  req.timeout = std::chrono::minutes(30);
  req.on_body_piece = [&](long s, std::string_view piece) {
    status = s;
    // Returning true lets the transfer run on, so the failure is reported by its HTTP status after
    // send returns.
    if (s < 200 || s >= 300) return true;  // an error body: collected for nothing, not reported
    // The limit that counts: the announced length may be absent or wrong, so the size is tested
    // before each piece is appended.
    if (bytes.size() + piece.size() > kMaxPackageBytes) {
      too_large = true;
      return false;
    }
    bytes.append(piece);
    progress({{"event", "Progress"}, {"chunkLength", piece.size()}});
    return true;
  };
  auto res = http::shared_http_client().send(req);
  // Tested before the result, so an oversized package gets its own message whatever send returns
  // for the refused piece.
  if (too_large) return std::unexpected("安装包过大");
  if (!res) return std::unexpected(fmt::format("下载安装包失败: {}", res.error().message));
  // No piece arrives for an empty body, so status is still 0 and has to come from the response.
  if (status == 0) status = res->status;
  if (status < 200 || status >= 300) return std::unexpected(fmt::format("下载安装包失败: {}", http::status_text(status)));
  progress({{"event", "Finished"}});
  return bytes;
}

namespace {

std::expected<void, std::string> write_executable(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop continues from done; an interrupted call
    // is simply repeated.
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // fchmod ignores the umask and also corrects the mode of a file that already existed. The fsync
  // puts the content on disk before install_package renames the file into place.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> install_package(std::string_view package, const std::filesystem::path& target,
                                                 const std::filesystem::path& fallback_dir,
                                                 std::string_view version) {
  // For /opt/app/corvalen and process 4242 this is /opt/app/.corvalen.update-4242. It has to share
  // the target's folder because rename cannot cross file systems; within one it swaps the name in
  // a single step, so the target is either the old file or the complete new one.
  auto staged = target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), ::getpid());
  auto written = write_executable(staged, package);
  std::error_code ec;
  if (written) {
    std::filesystem::rename(staged, target, ec);
    if (!ec) {
      log::info(kTarget, "[OTA] 新版本 {} 已安装到 {}", version, target.string());
      return {};
    }
  }
  std::filesystem::remove(staged, ec);
  std::string why = written ? std::string("重命名失败") : written.error();
  // The folder is not ours to write (a system-wide installation): keep the verified program where
  // the user can take it from.
  auto kept = fallback_dir / fmt::format("corvalen-{}", version);
  if (auto d = platform::ensure_dir(fallback_dir); d) {
    if (auto w = write_executable(kept, package); w) {
      // Still an error although the file was saved, because the installed program is unchanged.
      return std::unexpected(fmt::format(
          "无法替换已安装的程序 {}（{}）。已校验的新版本保存在 {}：请退出应用，用有写权限的账号把它复制为 {} 后重新启动。",
          target.string(), why, kept.string(), target.string()));
    }
  }
  return std::unexpected(fmt::format("无法替换已安装的程序 {}（{}），也无法保存安装包，请手动下载安装", target.string(), why));
}

std::expected<void, std::string> download_verify_install(const UpdateOffer& offer, std::span<const PublicKey> keys,
                                                         const std::filesystem::path& target,
                                                         const std::filesystem::path& fallback_dir,
                                                         const ProgressSink& progress) {
  auto package = download_package(offer, progress);
  if (!package) return std::unexpected(package.error());
  // A view of the downloaded buffer, not a copy: the bytes that are verified are the same ones
  // install_package writes.
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(package->data()), package->size());
  if (auto v = verify_package(bytes, offer.signature, keys); !v) {
    log::warn(kTarget, "[OTA] 版本 {} 的安装包签名校验失败，已拒绝: {}", offer.version, v.error());
    return std::unexpected(fmt::format("更新包签名校验失败，已拒绝安装（{}）", v.error()));
  }
  return install_package(*package, target, fallback_dir, offer.version);
}

void request_restart(std::filesystem::path program) {
  std::lock_guard lock(g_mutex);
  g_restart = std::move(program);
}

std::optional<std::filesystem::path> take_restart_request() {
  std::lock_guard lock(g_mutex);
  // Taking the request also clears it, so a second call returns nothing.
  return std::exchange(g_restart, std::nullopt);
}

bool run_update_call(std::string_view name, AppHandle& app, std::function<void(Reply)> reply) {
  if (name == "updater|check") {
    runtime::global_pool().post([reply = std::move(reply)] {
      auto offer = fetch_update_offer(cloud_base_url(), CORVALEN_VERSION);
      if (!offer) {
        log::warn(kTarget, "[OTA] 检查更新失败: {}", offer.error());
        reply(Reply{false, offer.error()});
        return;
      }
      std::lock_guard lock(g_mutex);
      // A check that finds nothing clears an earlier offer, while a failed check has returned
      // above and leaves the earlier one in place.
      g_offer = *offer;
      if (!*offer) {
        reply(Reply{true, nullptr});
        return;
      }
      reply(Reply{true, {{"version", (*offer)->version},
                         {"currentVersion", CORVALEN_VERSION},
                         {"body", (*offer)->notes},
                         {"date", (*offer)->pub_date}}});
    });
    return true;
  }
  if (name == "updater|download_and_install") {
    std::optional<UpdateOffer> offer;
    {
      std::lock_guard lock(g_mutex);
      offer = g_offer;
      // Tested and set under one lock, so two calls arriving together cannot both start an
      // install.
      if (offer && g_installing) {
        reply(Reply{false, "更新正在进行中"});
        return true;
      }
      if (offer) g_installing = true;
    }
    if (!offer) {
      reply(Reply{false, "未发现可用更新"});
      return true;
    }
    // The job owns its copy of the offer, so a check made meanwhile cannot change what is
    // installed. app is held by reference and must outlive the job.
    runtime::global_pool().post([&app, offer = std::move(*offer), reply = std::move(reply)] {
      // Each way out of the job goes through here; a path that skipped it would leave g_installing
      // set and block later installs. The lock is released before reply, so the page may call
      // again at once.
      auto finish = [&](Reply r) {
        {
          std::lock_guard lock(g_mutex);
          g_installing = false;
        }
        reply(std::move(r));
      };
      auto target = installed_program();
      auto data = platform::app_data_dir();
      if (!target || !data) {
        finish(Reply{false, "无法确定已安装程序的位置，请手动下载安装"});
        return;
      }
      auto keys = trusted_keys(offer.url);
      auto r = download_verify_install(offer, keys, *target, *data / "updates",
                                       [&app](const nlohmann::json& e) { app.emit("updater-progress", e); });
      finish(r ? Reply{true, nullptr} : Reply{false, r.error()});
    });
    return true;
  }
  if (name == "process|restart") {
    auto program = installed_program();
    if (!program) {
      reply(Reply{false, program.error()});
      return true;
    }
    log::info(kTarget, "[OTA] 应用即将重启: {}", program->string());
    // Recorded before the exit is requested, so the exit sequence finds it, and the reply goes out
    // before the exit begins.
    request_restart(*program);
    reply(Reply{true, nullptr});
    app.request_exit(0);
    return true;
  }
  return false;
}

}  // namespace corvalen::updater
