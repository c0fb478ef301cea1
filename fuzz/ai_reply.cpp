// A model reply as the AI proxy sends it: the reading of a 2xx chat-completion body (JSON or
// server-sent events) as the exchange does it, the SSE assembly and the fence clean-up on their
// own, and the output validator on what parses as JSON. No server: the body is read in process.
#include <cstdlib>

#include "commands/ai/helpers.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"
#include "commands/ai_common/llm_validator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  auto reply = corvalen::read_chat_completion_body(text, "fuzz");
  if (!reply && reply.error().message.empty()) std::abort();  // every failure says why
  (void)corvalen::assemble_sse_content(text, "fuzz");
  auto cleaned = corvalen::clean_reply_text(text);
  auto value = corvalen::json_text::parse_or_discarded(cleaned);
  if (!value.is_discarded()) {
    (void)corvalen::validate_llm_output_strict(corvalen::client_profile_schema(), value);
    (void)corvalen::validate_llm_output_lenient(corvalen::client_profile_schema(), value);
    (void)corvalen::validate_llm_output_lenient(corvalen::avatar_schema(), value);
  }
  return 0;
}
