/*
 * Sends HTTP requests through libcurl easy handles that the client keeps for reuse. Each send
 * takes an idle handle or makes one, resets and configures it, blocks until the transfer ends and
 * gives it back. During the transfer curl calls the callbacks below on the sending thread to
 * gather headers, collect or pass on the body, and poll for a stop. The mutex covers just the idle
 * list, so transfers on different handles run side by side.
 */
#include "utils/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvalen::http {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes concurrent first callers wait until curl_global_init has run
// once, before any handle is made.
void ensure_global() { static CurlGlobal g; }

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct PieceSink {
  CURL* curl;
  const std::function<bool(long, std::string_view)>* deliver;
};

// Passes each piece on with the status, which is known by now because the headers come before the
// body. When the receiver answers false, the 0 returned differs from the piece's size and curl
// breaks off with a write error, so send reports a failure that is not marked as a stop.
std::size_t on_body_piece(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<PieceSink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*sink->deliver)(status, std::string_view(data, size * n))) return 0;
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  // The status line and the blank line that ends the headers normally hold no colon and are
  // skipped. "Content-Type: text/html\r\n" becomes "content-type" and "text/html"; splitting at
  // the first colon keeps later ones in the value.
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// Called by curl during the transfer; a non-zero answer breaks it off.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

// Gives the first match when a header came more than once. Only the name asked for is lowered
// here, because on_header stored the others in lower case.
std::optional<std::string> Response::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(options) { ensure_global(); }

// Frees idle handles only; one taken by a running send is not in the list, so all sends must have
// returned before this.
Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::take_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // The handle returned last goes out first, as its kept connection is the likeliest to be
      // still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give_back(void* handle) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < options_.max_idle_handles) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

std::expected<Response, TransportError> Client::send(const Request& request) {
  if (request.stop.stop_requested())
    return std::unexpected(TransportError{"request stopped before it was sent", false, 0, true});
  CURL* curl = static_cast<CURL*>(take_handle());
  if (!curl) return std::unexpected(TransportError{"curl_easy_init failed"});
  // Clears the previous request's options, among them pointers to its header list, body and stop
  // token, which are gone by now. Open connections and the DNS cache survive a reset, which is
  // what makes reuse worthwhile.
  curl_easy_reset(curl);

  Response response;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  // curl would otherwise send "Expect: 100-continue" for large bodies and wait for the server.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The sink must outlive the transfer, since curl holds its address. With a piece receiver set,
  // response.body stays empty, for error statuses too.
  PieceSink sink{curl, &request.on_body_piece};
  if (request.on_body_piece) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl's default since 7.50.2, stated so that a request body never waits for a delayed ACK.
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  auto timeout = request.timeout ? request.timeout : options_.request_timeout;
  // Without a timeout from the request or the options, curl sets no limit on the whole transfer.
  if (timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  if (request.stop.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.stop);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells curl to expect no body; naming HEAD as a custom method would leave it waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An empty POST or PUT still sends "Content-Length: 0", while a DELETE without a body sends
    // none. curl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
    // ends; the explicit size lets it contain zero bytes.
    if (!request.body.empty() || request.method != "DELETE") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // An HTTP error such as 404 is still CURLE_OK and comes back as a Response. Only failed
  // transfers land here, with the status left at 0 if no response had arrived.
  if (rc != CURLE_OK) {
    TransportError e{curl_easy_strerror(rc), rc == CURLE_OPERATION_TIMEDOUT, 0, rc == CURLE_ABORTED_BY_CALLBACK};
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &e.status);
    give_back(curl);
    return std::unexpected(std::move(e));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  give_back(curl);
  return response;
}

Client& shared_http_client() {
  // Never destroyed: detached workers (the escrow upload after a login) may still be sending
  // while the process exits, and must not find the client's connections freed under them.
  static Client* client =
      new Client(ClientOptions{std::chrono::milliseconds(120'000), std::chrono::milliseconds(10'000), 10});
  return *client;
}

// Gives 404 as "404 Not Found" and a code outside the table, such as 299, as "299 <unknown status
// code>".
std::string status_text(long status) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return fmt::format("{} {}", status, p.text);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace corvalen::http
