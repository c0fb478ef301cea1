// Profile extraction shared by the foreground and background paths: the extraction prompt and its
// incremental form, `filter_profile_for_prompt`, the lenient check of a reply, and the commands
// `parse_client_text` and `parse_client_materials` (one throttled model call, text alone or with
// images, audited as "ai.invoked"). Nothing here writes client records. Failures are message
// texts. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen {

class AiThrottle;
class Catalogue;
class SharedPool;

extern const std::string_view kProfileExtractionPrompt;
extern const std::string_view kIncrementalUpdateTemplate;

// An object's schema members only, keys in ascending order, compact; any other text unchanged.
std::string filter_profile_for_prompt(std::string_view profile_text);
// The extraction prompt, or its incremental form around the filtered current profile.
std::string profile_system_prompt(const std::optional<std::string>& current_profile);
// "[\"a\", \"b\"]": names each in double quotes, joined by ", ", in square brackets.
std::string quoted_name_list(const std::vector<std::string>& names);

// The entries that are not empty, in order (blanks and duplicates stay).
std::vector<std::string> non_empty_entries(const std::optional<std::vector<std::string>>& items);

// The extracted profile as compact JSON text.
std::expected<std::string, std::string> parse_client_text_impl(const std::string& text,
                                                                const std::optional<std::string>& current_profile,
                                                                const std::optional<std::vector<std::string>>& image_paths,
                                                                bool compress, const std::string& jwt_token,
                                                                AiThrottle& throttle, const SharedPool& shared);

// The profile from materials: local images (always re-encoded when large) or, with `use_oss`,
// object-store addresses passed on unchanged, with optional text; the plain prompt, audited only
// on success.
std::expected<std::string, std::string> parse_client_materials_impl(
    const std::optional<std::vector<std::string>>& material_paths, const std::optional<std::string>& raw_text,
    const std::string& jwt_token, bool use_oss, AiThrottle& throttle, const SharedPool& shared);

void register_parse_commands(Catalogue& catalogue);

}  // namespace corvalen
