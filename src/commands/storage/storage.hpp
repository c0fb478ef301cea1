// Avatar pictures the page sends as Base64: refused unless they decode as a picture
// (image::check_picture), else stored unchanged under "avatars/matchmakers" or
// "avatars/members" in the data folder as "{uuid}.{ext}", with a small upright WebP copy for the
// lists beside it as "thumbnails/{uuid}.webp" (none when the picture does not decode whole). No
// database or login needed.
// Blocking file calls; safe from any thread.
#pragma once

#include <string>

#include "error.hpp"

namespace corvalen {

class Catalogue;

// Writes the decoded picture and returns its full path; UNKNOWN_ERROR for the folder and Base64
// failures and for bytes that are no picture (files::not_a_picture_text, before the folder is
// written into), IO_ERROR "头像写入失败: {}" when the file cannot be written.
AppResult<std::string> upload_avatar(const std::string& filename, const std::string& base64_data,
                                     const std::string& entity_type);

void register_storage_commands(Catalogue& catalogue);

}  // namespace corvalen
