// The stand-in's built-in offline model: for every prompt kind the application sends (profile
// extraction, spreadsheet header mapping, avatar judgement, pair scores and analyses, batch
// scores, match commentary, progress analysis) it answers with output that satisfies the kind's
// reply contract, derived from the request by simple deterministic rules, so that every AI feature
// runs end to end without a language model. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cloud {

struct ModelReply {
  std::string content;  // the model's message text
  bool stream = false;  // whether to answer as server-sent events
};

// The answer to one chat-completions request body (a JSON object).
ModelReply builtin_model_reply(const nlohmann::json& request);

// The text of the request's first system message and of its first user message (text parts of a
// parts array joined); empty when there is none.
std::string system_prompt_of(const nlohmann::json& request);
std::string user_text_of(const nlohmann::json& request);

// What a "data:{type};base64,{data}" image address holds: its media type and, when the data
// decodes as a picture, its size in pixels. None for any other address.
struct PictureFacts {
  std::string media_type;
  std::optional<int> width;
  std::optional<int> height;
};
std::optional<PictureFacts> data_url_picture(std::string_view url);

}  // namespace cloud
