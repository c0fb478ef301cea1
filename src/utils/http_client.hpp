// HTTP over libcurl for every request the core sends (cloud service, object store, AI proxy).
// A client keeps a small pool of reusable handles so connections stay alive between requests;
// `send` is safe to call from any number of threads at once. TLS uses the system CA store.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalen::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Overrides the client's request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Overrides the client's connect time-out for this request.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // When set, the body is handed over piece by piece as it arrives, with the reply's status,
  // instead of being collected in Response::body; returning false breaks the transfer off.
  std::function<bool(long status, std::string_view piece)> on_body_piece{};
  // Once stop is requested the transfer is broken off (within about a second while the peer is
  // silent): a transport failure with `aborted` set.
  std::stop_token stop{};
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;  // names in lower case
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// A transport failure (no connection, time-out, TLS): the text is curl's description. When the
// reply's head had already arrived (the body broke off or ran past the time limit), `status` holds
// its status; 0 otherwise.
struct TransportError {
  std::string message;
  bool timed_out = false;
  long status = 0;
  bool aborted = false;  // broken off by the request's stop token
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> request_timeout;  // none: no overall limit
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_idle_handles = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, TransportError> send(const Request& request);

 private:
  void* take_handle();
  void give_back(void* handle);

  ClientOptions options_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

// The process-wide client of the shell: 120 s request time-out, at most 10 idle connections.
Client& shared_http_client();

// "403 Forbidden": the code, a space and its standard reason phrase ("<unknown status code>" when none).
std::string status_text(long status);

}  // namespace corvalen::http
