// The loopback bridge's routes on any request a local process may send: the head's checks, then
// Host and Origin, the bridge token of "/ipc/*" and "/upload-file", the file cookie and the path and
// "?name=" of "/local-file/*", the upload's "?extension=" and streamed body, and the asset route's
// escapes and query. The request goes through the bridge's own handler in process (serve_bytes),
// with no socket, against a data folder holding attachments, an avatar, a link out of the folders
// and a file beside them. "@FILEKEY@" in the input stands for the file cookie's key, which the
// bridge draws at start, and "@DATA@" for the data folder (the token is fixed, so the seeds hold it
// as it is). Nothing may answer
// 500 (a handler that threw), every answer is one HTTP reply, nothing is accepted without the host,
// token or cookie its route needs, the file beside the folders is never served, and an accepted
// upload is a file inside the uploads folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <httplib.h>

#include "bridge/http_bridge.hpp"
#include "commands/app_handle.hpp"
#include "commands/catalogue.hpp"
#include "fuzz_support.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace bridge = corvalen::bridge;

namespace {

constexpr int kPort = 40404;
constexpr std::string_view kToken = "fuzz-bridge-token-0123456789abcdef";

struct Fixture {
  corvalen::HeadlessAppHandle app;
  corvalen::Catalogue catalogue;  // no commands: "/ipc/*" is read and checked, then not found
  bridge::HttpBridge bridge{app, bridge::BridgeOptions{.port = kPort, .token = std::string(kToken), .catalogue = &catalogue}};
  fs::path data;
  fs::path uploads;
  std::string file_key;
  std::string outside;  // the content of the file beside the folders: random, so no input holds it
};

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Fixture& fixture() {
  static Fixture* f = [] {
    corvalen::fuzz::use_process_custody();
    ::setenv("CLOUD_PROXY_URL", "http://127.0.0.1:9", 1);  // nothing listens there
    auto* fx = new Fixture;
    auto data = corvalen::platform::app_data_dir();
    if (!data) std::abort();
    fx->data = *data;
    fx->uploads = fx->data / "uploads";
    write_file(fx->data / "attachments" / "7" / "note.txt", "a note");
    write_file(fx->data / "attachments" / "7" / "picture.png", "\x89PNG\r\n\x1a\n not really");
    write_file(fx->data / "attachments" / "7" / "page.html", "<script>alert(1)</script>");
    write_file(fx->data / "avatars" / "7.jpg", "\xff\xd8\xff\xe0 avatar");
    fx->outside = corvalen::crypto::hex_encode(corvalen::crypto::random_bytes(24));
    write_file(fx->data / "secret.txt", fx->outside);
    std::error_code ec;
    fs::create_symlink(fx->data / "secret.txt", fx->data / "attachments" / "7" / "link.txt", ec);
    fs::create_directory_symlink(fx->data, fx->data / "attachments" / "up", ec);
    // The file cookie comes with any answer to an authenticated IPC call.
    std::string reply = fx->bridge.serve_bytes(
        "POST /ipc/no_such_command HTTP/1.1\r\nHost: 127.0.0.1:40404\r\nAuthorization: Bearer " + std::string(kToken) +
        "\r\nContent-Length: 0\r\n\r\n");
    constexpr std::string_view kCookie = "corvalen_files_40404=";
    auto at = reply.find(kCookie);
    if (at == std::string::npos) std::abort();
    auto end = reply.find(';', at);
    fx->file_key = reply.substr(at + kCookie.size(), end - at - kCookie.size());
    return fx;
  }();
  return *f;
}

// The route's path as the server matches it: the request target up to its query, percent-decoded.
std::string routed_path(std::string_view request) {
  auto first = request.find(' ');
  if (first == std::string_view::npos) return {};
  auto target = request.substr(first + 1, request.find_first_of(" \r\n", first + 1) - first - 1);
  return httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& fx = fixture();
  std::string request(corvalen::fuzz::as_text(data, size));
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"@FILEKEY@", fx.file_key},
                              {"@DATA@", fx.data.native()}})
    for (std::size_t at = 0; (at = request.find(name, at)) != std::string::npos; at += value.size())
      request.replace(at, name.size(), value);

  // What would reach beyond the process is left out: the updater's calls (the network, the
  // installed program) and the event stream, which waits for events with the right token (given
  // plain or percent-encoded: the query is decoded before it is checked).
  const std::string path = routed_path(request);
  if (path.starts_with("/ipc/") && (path.find("updater|") != std::string::npos || path.find("process|") != std::string::npos))
    return -1;
  if (path == "/events" && httplib::detail::decode_url(request, true).find(kToken) != std::string::npos) return -1;

  const std::string reply = fx.bridge.serve_bytes(request);
  if (!reply.empty()) {
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) std::abort();
    const std::string_view status = std::string_view(reply).substr(9, 3);
    if (status == "500") std::abort();
    // (The fuzzer learns the secret from this very comparison, and a download name echoes it.)
    if (reply.find(fx.outside) != std::string::npos && request.find(fx.outside) == std::string::npos) std::abort();
    // What passes the checks held their values: this server's host, the token for the calls and
    // the upload, the file cookie's key for the local files.
    if (status.starts_with('2')) {
      if (request.find("127.0.0.1:40404") == std::string::npos && request.find("localhost:40404") == std::string::npos)
        std::abort();
      // (A GET or HEAD of any path that is no local file is the page's asset route, open to all.)
      const bool post = request.starts_with("POST ");
      if (post && (path.starts_with("/ipc/") || path == "/upload-file") && request.find(kToken) == std::string::npos)
        std::abort();
      if (!post && path.starts_with("/local-file/") && request.find(fx.file_key) == std::string::npos) std::abort();
    }
    if (status == "200" && request.starts_with("POST ") && path == "/upload-file") {
      auto body = reply.substr(reply.find("\r\n\r\n") + 4);
      auto saved = nlohmann::json::parse(body, nullptr, false);
      if (!saved.is_string()) std::abort();
      const fs::path file = saved.get<std::string>();
      std::error_code ec;
      if (!fs::is_regular_file(file, ec) || file.parent_path() != fs::canonical(fx.uploads, ec)) std::abort();
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fx.uploads, ec)) fs::remove_all(entry.path(), ec);
  return 0;
}
