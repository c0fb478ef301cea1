#include "bridge/http_bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "assets/asset_server.hpp"
#include "bridge/byte_ranges.hpp"
#include "bridge/http_server.hpp"
#include "bridge/local_files.hpp"
#include "bridge/request_head.hpp"
#include "commands/dispatcher.hpp"
#include "commands/files/local_files.hpp"
#include "shell/updater.hpp"
#include "platform/paths.hpp"
#include "utils/json_text.hpp"
#include "utils/heap.hpp"
#include "utils/log.hpp"

namespace corvalen::bridge {
namespace {

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One Server-Sent Events subscriber: a queue of formatted messages.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool closed = false;
};

template <typename Json>
void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// Sends a command's answer: its text, made once, is written to the connection from where it was
// made (httplib's set_content would copy it), and through a sized content provider, since httplib
// would otherwise compress it for every browser that accepts "br" or "gzip": on the loopback that
// costs many times what sending the bytes does (the list of 1000 work orders took 2.5 s so, 48 ms
// without, on a busy machine).
void send_reply(httplib::Response& res, int status, const ReplyJson& value) {
  res.status = status;
  auto text = std::make_shared<const std::string>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  res.set_content_provider(text->size(), "application/json", [text](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(text->data() + offset, std::min(length, text->size() - offset));
  });
}

// Sends `size` bytes of content, read by `read(offset, length, sink)`, as the request's Range
// header asks (bridge/byte_ranges): all of it, one range (206), or 416 with the size.
template <typename Read>
void send_in_range(const httplib::Request& req, httplib::Response& res, std::uint64_t size, const std::string& mime,
                   Read read) {
  // httplib itself never sees the header (BridgeServer renames it while it reads the head), so it
  // parses no ranges and cuts nothing from the reply.
  const ByteRangeChoice range = choose_byte_range(req.get_header_value("Range"), size);
  res.set_header("Accept-Ranges", "bytes");
  switch (range.kind) {
    case ByteRangeChoice::Kind::Unsatisfiable:
      res.set_header("Content-Range", range.content_range(size));
      send_json(res, 416, nlohmann::json("range not satisfiable"));
      return;
    case ByteRangeChoice::Kind::Part:
      res.status = 206;
      res.set_header("Content-Range", range.content_range(size));
      res.set_content_provider(range.length, mime,
                               [read, start = range.offset](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return read(start + offset, length, sink);
                               });
      return;
    case ByteRangeChoice::Kind::Whole:
      res.set_content_provider(size, mime, [read](size_t offset, size_t length, httplib::DataSink& sink) {
        return read(offset, length, sink);
      });
      return;
  }
}

}  // namespace

namespace {
std::string random_hex32() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}
}  // namespace

std::string bridge_token_from_env() {
  if (const char* t = std::getenv("CORVALEN_BRIDGE_TOKEN"); t && *t) return t;
  return random_hex32();
}

struct HttpBridge::Impl {
  HeadlessAppHandle& app;
  BridgeOptions options;
  BridgeServer server;
  std::thread thread;
  std::atomic<bool> loop_ended{false};  // the serving thread's listen returned
  int port = 0;
  int listener_id = 0;
  assets::PolicySources policy = assets::default_policy_sources();

  std::mutex subs_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  // The key of the cookie that lets the page's <img> and new tabs fetch the local files it shows:
  // a secret of its own, so that the bridge token never travels in a cookie or an address.
  std::string file_key = random_hex32();

  Impl(HeadlessAppHandle& a, BridgeOptions o)
      : app(a),
        options(std::move(o)),
        server(ConnectionLimits{.idle = options.idle,
                                .max_body_bytes = options.max_body_bytes,
                                .large_body_path = std::string(kUploadPath),
                                .large_body_bytes = kMaxSavedUploadBytes + 1024}) {}

  void add_routes();

  // One name per port: cookies are shared by every port of a host, and two bridges may run.
  std::string file_cookie_name() const { return fmt::format("corvalen_files_{}", port); }

  void set_file_cookie(httplib::Response& res) const {
    res.set_header("Set-Cookie", fmt::format("{}={}; Path={}/; HttpOnly; SameSite=Strict", file_cookie_name(),
                                             file_key, kLocalFilePrefix));
  }

  bool file_cookie_ok(const httplib::Request& req) const {
    auto want = file_cookie_name() + "=";
    const std::string header = req.get_header_value("Cookie");
    std::string_view cookies = header;
    while (!cookies.empty()) {
      auto end = cookies.find(';');
      std::string_view one = cookies.substr(0, end);
      while (one.starts_with(' ')) one.remove_prefix(1);
      if (one.starts_with(want) && constant_time_equal(one.substr(want.size()), file_key)) return true;
      if (end == std::string_view::npos) break;
      cookies.remove_prefix(end + 1);
    }
    return false;
  }

  bool host_allowed(const httplib::Request& req) const {
    auto host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) return false;
    if (req.has_header("Origin")) {
      auto origin = req.get_header_value("Origin");
      if (origin != fmt::format("http://127.0.0.1:{}", port) && origin != fmt::format("http://localhost:{}", port))
        return false;
    }
    return true;
  }

  // The token from the Authorization header, or, where `query_allowed` (an EventSource cannot send
  // headers), from "?token=".
  bool token_ok(const httplib::Request& req, bool query_allowed) const {
    auto auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.starts_with(kBearer)) return constant_time_equal(std::string_view(auth).substr(kBearer.size()), options.token);
    // A token given twice in the query is no token: only one of them would be looked at.
    if (query_allowed && req.get_param_value_count("token") == 1)
      return constant_time_equal(req.get_param_value("token"), options.token);
    return false;
  }

  enum class Token { None, Header, HeaderOrQuery };

  // Why the request may not go on unless Host/Origin and the token are right; none when it may.
  std::optional<HeadRefusal> refusal(const httplib::Request& req, Token token) const {
    if (!host_allowed(req)) return HeadRefusal{403, "forbidden host or origin"};
    if (token != Token::None && !token_ok(req, token == Token::HeaderOrQuery))
      return HeadRefusal{401, "missing or wrong bridge token"};
    return std::nullopt;
  }

  // The same look at the head alone, before a byte of the body is read: the routes that need the
  // token, and every request that sends a body or is not a GET (the page sends bodies only to
  // those), must carry it, so that no one without it has a body read.
  std::optional<HeadRefusal> head_refusal(const httplib::Request& req) const {
    const bool reading = req.method == "GET" || req.method == "HEAD";
    const bool body = req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
    const bool events = reading && req.path == "/events";
    Token token = Token::None;
    if (!reading || body || req.path.starts_with("/ipc/") || req.path == kUploadPath) token = Token::Header;
    else if (events) token = Token::HeaderOrQuery;
    return refusal(req, token);
  }

  // Refuses the request unless Host/Origin and the token are right. Returns true when refused.
  bool refuse(const httplib::Request& req, httplib::Response& res, Token token) const {
    auto refused = refusal(req, token);
    if (refused) send_json(res, refused->status, nlohmann::json(refused->message));
    return refused.has_value();
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    if (refuse(req, res, Token::Header)) return;
    std::string command = req.matches[1];
    nlohmann::json payload = nlohmann::json::object();
    RepeatedArguments repeated;
    if (!req.body.empty()) {
      std::vector<json_text::DuplicateMember> duplicates;
      // The nesting limit counts from the argument values, inside the body's own object: a record
      // stored at the limit can be sent back as an argument. A refusal names the argument's limit.
      auto parsed = json_text::parse(req.body,
                                     json_text::ParseOptions{.max_depth = json_text::kMaxDepth + 1, .duplicates = &duplicates});
      if (!parsed) {
        std::string text = fmt::format("invalid JSON body for command {}", command);
        if (parsed.error().kind == json_text::ParseFailure::TooDeep) text += ": " + json_text::too_deep_message();
        send_json(res, 400, nlohmann::json(text));
        return;
      }
      if (!parsed->is_object()) {
        send_json(res, 400, nlohmann::json(fmt::format("the arguments of command {} must be a JSON object", command)));
        return;
      }
      payload = std::move(*parsed);
      repeated = repeated_arguments(duplicates);
    }
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Invocation inv{command, std::move(payload), false, [promise](Reply r) { promise->set_value(std::move(r)); },
                   std::move(repeated)};
    set_file_cookie(res);
    // The data folder, under which the stored attachment paths lie, as the window answers it.
    if (command == "path|app_data_dir") {
      auto dir = platform::app_data_dir();
      send_json(res, dir ? 200 : 400, nlohmann::json(dir ? dir->string() : dir.error()));
      return;
    }
    // The updater's shell calls work under the bridge as under the window.
    if (updater::run_update_call(command, app, inv.reply)) {
      Reply r = future.get();
      send_reply(res, r.ok ? 200 : 400, r.value);
      return;
    }
    const Catalogue& catalogue = options.catalogue ? *options.catalogue : command_catalogue();
    if (!invoke_handler(catalogue, app, std::move(inv))) {
      send_json(res, 404, nlohmann::json(command_not_found(command)));
      return;
    }
    Reply r = future.get();
    send_reply(res, r.ok ? 200 : 400, r.value);
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    if (refuse(req, res, Token::HeaderOrQuery)) return;
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(subs_mutex);
      subscribers.push_back(sub);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mutex);
          if (sub->queue.empty() && !sub->closed) {
            sub->ready.wait_for(lock, std::chrono::seconds(15));
          }
          if (sub->closed) return false;
          if (sub->queue.empty()) {
            static constexpr std::string_view kPing = ": keep-alive\n\n";
            return sink.write(kPing.data(), kPing.size());
          }
          while (!sub->queue.empty()) {
            std::string msg = std::move(sub->queue.front());
            sub->queue.pop_front();
            if (!sink.write(msg.data(), msg.size())) return false;
          }
          return true;
        },
        [this, sub](bool) {
          std::lock_guard lock(subs_mutex);
          std::erase(subscribers, sub);
        });
  }

  void publish(std::string_view event, const nlohmann::json& payload) {
    std::string msg = fmt::format("event: {}\ndata: {}\n\n", event,
                                  payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::lock_guard lock(subs_mutex);
    for (auto& s : subscribers) {
      std::lock_guard sl(s->mutex);
      s->queue.push_back(msg);
      s->ready.notify_one();
    }
  }

  void close_subscribers() {
    std::lock_guard lock(subs_mutex);
    for (auto& s : subscribers) {
      std::lock_guard sl(s->mutex);
      s->closed = true;
      s->ready.notify_all();
    }
  }

  // A picked file streamed to a temporary file of the core: the path as the IPC reply would give
  // it, or the refusal (an AppError object) with 400.
  void handle_upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // A refusal leaves the body unread on the connection, which therefore ends with the answer.
    auto refuse_and_close = [&res] { res.set_header("Connection", "close"); };
    if (refuse(req, res, Token::Header)) return refuse_and_close();
    auto writer = TempUploadWriter::create(req.get_param_value("extension"));
    if (!writer) {
      send_json(res, 400, writer.error().to_json());
      return refuse_and_close();
    }
    std::optional<AppError> failed;
    bool complete = reader([&](const char* data, std::size_t size) {
      auto r = writer->append(std::string_view(data, size));
      if (!r) failed = r.error();
      return r.has_value();
    });
    if (!failed && !complete) failed = AppError::io("写入临时文件失败: 上传中断");
    auto path = failed ? AppResult<std::string>(fail(*failed)) : writer->finish();
    if (!path) {
      send_json(res, 400, path.error().to_json());
      return refuse_and_close();
    }
    send_json(res, 200, nlohmann::json(*path));
  }

  // A file of the attachment or avatar folders for the page's <img> and for a new tab.
  void handle_local_file(const httplib::Request& req, httplib::Response& res) {
    if (refuse(req, res, Token::None)) return;
    if (!file_cookie_ok(req)) {
      send_json(res, 401, nlohmann::json("missing or wrong file cookie"));
      return;
    }
    auto served = serve_local_file(req.path.substr(kLocalFilePrefix.size()), req.get_param_value("name"));
    if (!served) {
      send_json(res, served.error().status, nlohmann::json(served.error().message));
      return;
    }
    for (const auto& [name, value] : served->headers) res.set_header(name, value);
    auto file = std::make_shared<LocalFile>(std::move(*served));
    send_in_range(req, res, file->size, file->mime, [file](std::uint64_t offset, std::size_t length, httplib::DataSink& sink) {
      auto chunk = file->read(offset, std::min<std::size_t>(length, 256 * 1024));
      return chunk && sink.write(chunk->data(), chunk->size());
    });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    if (refuse(req, res, Token::None)) return;
    auto r = assets::serve_asset(req.path, policy);
    res.status = r.status;
    if (r.csp) res.set_header("Content-Security-Policy", *r.csp);
    if (r.cache_control) res.set_header("Cache-Control", *r.cache_control);
    res.set_header("X-Content-Type-Options", "nosniff");
    // Sent through a sized content provider: httplib would otherwise Brotli-compress the body again
    // for every browser that accepts "br", at a level that takes seconds for the main bundle.
    auto body = std::make_shared<std::string>(std::move(r.body));
    if (r.status != 200) {
      res.set_content_provider(body->size(), r.mime, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
      return;
    }
    send_in_range(req, res, body->size(), r.mime, [body](std::uint64_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min<std::size_t>(length, body->size() - offset));
    });
  }
};

HttpBridge::HttpBridge(HeadlessAppHandle& app, BridgeOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {
  if (impl_->options.token.empty()) impl_->options.token = bridge_token_from_env();
  impl_->add_routes();
}

HttpBridge::~HttpBridge() { stop(); }

void HttpBridge::Impl::add_routes() {
  Impl* impl = this;
  auto& s = server;
  s.set_head_check([impl](const httplib::Request& q) { return impl->head_refusal(q); });
  s.Post(R"(/ipc/([^/]+))", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_ipc(q, r); });
  s.Post(std::string(kUploadPath), [impl](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
    impl->handle_upload(q, r, c);
  });
  s.Get("/events", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_events(q, r); });
  s.Get(std::string(kLocalFilePrefix) + "/.*",
        [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_local_file(q, r); });
  s.Get(R"(/.*)", [impl](const httplib::Request& q, httplib::Response& r) { impl->handle_asset(q, r); });
  s.set_error_handler([](const httplib::Request&, httplib::Response& r) {
    if (r.status == 413) send_json(r, 413, nlohmann::json("request body too large"));
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    send_json(r, 500, nlohmann::json("internal bridge error"));
  });
}

bool HttpBridge::start() {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  heap::configure_for_requests();
  impl->port = s.bind_loopback(impl->options.port);
  if (impl->port <= 0) return false;
  impl->listener_id = impl->app.add_listener(
      [impl](std::string_view event, const nlohmann::json& payload) { impl->publish(event, payload); });
  impl->loop_ended = false;
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->loop_ended = true;
  });
  return true;
}

void HttpBridge::stop() {
  if (!impl_) return;
  impl_->close_subscribers();
  // httplib's stop does nothing before its loop has begun: a stop right after the start waits for
  // the loop (or for its failure to begin), or the join below would wait for good.
  if (impl_->thread.joinable()) {
    while (!impl_->server.is_running() && !impl_->loop_ended.load()) std::this_thread::yield();
  }
  impl_->server.stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
  if (impl_->listener_id) {
    impl_->app.remove_listener(impl_->listener_id);
    impl_->listener_id = 0;
  }
}

void HttpBridge::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpBridge::serve_bytes(std::string_view request) {
  if (impl_->port == 0) impl_->port = impl_->options.port;
  return impl_->server.serve_bytes(request);
}

int HttpBridge::port() const { return impl_->port; }
const std::string& HttpBridge::token() const { return impl_->options.token; }
std::string HttpBridge::address() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->options.token);
}

}  // namespace corvalen::bridge
