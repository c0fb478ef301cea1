// A model reply as the AI proxy sends it: the whole chat-completion exchange against a loopback
// server that answers with the input (JSON body or server-sent events), the SSE assembly and the
// fence clean-up on their own, and the output validator on what parses as JSON.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "commands/ai/helpers.hpp"
#include "fuzz_support.hpp"
#include "commands/ai_common/llm_validator.hpp"
#include "utils/http_client.hpp"

namespace {

struct ReplyServer {
  httplib::Server server;
  std::mutex mutex;
  std::string body;
  int port = 0;
  std::thread thread;

  ReplyServer() {
    server.Post("/ai", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

ReplyServer& reply_server() {
  static auto* s = new ReplyServer;  // lives for the process; libFuzzer exits without unwinding
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  auto& server = reply_server();
  {
    std::lock_guard lock(server.mutex);
    server.body.assign(text);
  }
  static corvalen::http::Client client;
  auto url = "http://127.0.0.1:" + std::to_string(server.port) + "/ai";
  auto reply = corvalen::post_chat_completion(client, url, "fuzz-token", R"({"messages":[]})", "fuzz");
  (void)corvalen::assemble_sse_content(text, "fuzz");
  auto cleaned = corvalen::clean_reply_text(text);
  auto value = nlohmann::json::parse(cleaned, nullptr, false);
  if (!value.is_discarded()) {
    (void)corvalen::validate_llm_output_strict(corvalen::client_profile_schema(), value);
    (void)corvalen::validate_llm_output_lenient(corvalen::client_profile_schema(), value);
    (void)corvalen::validate_llm_output_lenient(corvalen::avatar_schema(), value);
  }
  if (reply) (void)corvalen::clean_reply_text(*reply);
  return 0;
}
