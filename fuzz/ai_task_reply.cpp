// The model's replies as the background AI tasks read them: the spreadsheet header mapping
// (checked strictly), the extracted profile (repaired leniently), the batch scores of the
// background matching (the JSON array found in the content), and the cloud's exhausted-quota
// refusal. Every failure says why; on a reply of valid UTF-8 (the content of a chat completion
// is a JSON string, so it always is) the failure is valid UTF-8 too, as it reaches the page and the
// log, whatever it quotes of the reply. An accepted mapping is an object, and the quota text is
// never blank. A repaired profile writes out as the task hands it to the page.
#include <cstdlib>
#include <string>

#include "commands/ai/batch_scoring.hpp"
#include "commands/ai_task/excel_task.hpp"
#include "commands/ai_task/parse_task.hpp"
#include "commands/ai_task/task_events.hpp"
#include "commands/http_retry.hpp"
#include "fuzz_support.hpp"
#include "models/json_reader.hpp"
#include "utils/crypto.hpp"

namespace {

bool g_valid_reply = false;

template <typename T>
void check_failure(const std::expected<T, std::string>& outcome) {
  if (outcome) return;
  if (outcome.error().empty() || (g_valid_reply && !corvalen::crypto::is_valid_utf8(outcome.error()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(corvalen::fuzz::as_text(data, size));
  g_valid_reply = corvalen::crypto::is_valid_utf8(reply);
  auto json = corvalen::ai_task::parse_reply_json(reply);
  check_failure(json);

  auto mapping = corvalen::check_background_excel_mapping(reply);
  check_failure(mapping);
  if (mapping && (!json || !mapping->is_object())) std::abort();

  auto profile = corvalen::check_background_profile(reply);
  check_failure(profile);
  if (profile && !json) std::abort();
  if (profile) (void)corvalen::models::json_reader::dump_compact(*profile);  // the task's "parsedData"

  auto scores = corvalen::parse_batch_score_items(reply, "第1批");
  check_failure(scores);

  if (auto quota = corvalen::quota_exceeded_message(reply)) {
    if (quota->find_first_not_of(" \t\r\n") == std::string::npos) std::abort();
  }
  return 0;
}
