// The model's scoring answers: a batch of candidate scores (kept only for candidates of the batch,
// scores 0..100), the first choice of a chat reply body, a pair analysis and a deep-match judgement.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/ai/batch_scoring.hpp"
#include "commands/ai/match_analysis.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  const std::string owned(text);
  static const std::vector<std::int64_t> sent = {1, 2, 3, 42};
  if (auto scores = corvalen::parse_batch_scores(text, 1, sent)) {
    for (const auto& s : *scores) {
      if (s.ai_score < 0 || s.ai_score > 100 || std::find(sent.begin(), sent.end(), s.candidate_id) == sent.end())
        std::abort();
    }
  }
  (void)corvalen::first_choice_content(std::expected<std::string, std::string>(owned));
  (void)corvalen::parse_pair_analysis(owned);
  (void)corvalen::read_deep_match_score(owned);
  return 0;
}
