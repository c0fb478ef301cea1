// The streamed commentary on a pair: `stream_match_analysis` asks the model for a short commentary
// on the initiator and one candidate and forwards the reply's server-sent-event text to the page
// piece by piece as it arrives ("ai-analysis-chunk"), then "ai-analysis-done". Nothing is stored
// but the "ai.invoked" audit of a finished or refused call. Failures are plain message texts.
// Thread-safe; each call holds one AI throttle permit for the whole reply.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen {

class AiThrottle;
class Catalogue;
class SharedPool;

// Decodes a byte stream as UTF-8 across the pieces it arrives in (a character split between two
// pieces comes out whole; ill-formed bytes become U+FFFD) and cuts it into lines at line feeds,
// without their trailing carriage returns. Text after the last line feed is held back.
class SseLineReader {
 public:
  // Appends one piece; calls `line` for every complete line, in order, until it returns false.
  // Returns false when `line` did.
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& line);

 private:
  std::string pending_bytes_;
  std::string buffer_;
};

// Emits the events through `emit` (event name, payload).
std::expected<void, std::string> stream_match_analysis(
    AiThrottle& throttle, const SharedPool& shared, const std::string& jwt_token, std::int64_t initiator_id,
    std::int64_t candidate_id, const std::function<void(std::string_view, const nlohmann::json&)>& emit);

void register_stream_commands(Catalogue& catalogue);

}  // namespace corvalen
