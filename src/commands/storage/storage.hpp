// Avatar pictures the page sends as Base64: refused unless they decode as a picture
// (image::check_picture), else stored unchanged under "avatars/matchmakers" or
// "avatars/members" in the data folder as "{uuid}.{ext}", with a small upright WebP copy for the
// lists beside it as "thumbnails/{uuid}.webp" (none when the picture does not decode whole). No
// database or login needed, but for the copies of avatars stored before copies were made.
// Blocking file calls; safe from any thread.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "db_pool/db_pool.hpp"
#include "error.hpp"

namespace corvalen {

class Catalogue;

// Writes the decoded picture and returns its full path; UNKNOWN_ERROR for the folder and Base64
// failures and for bytes that are no picture (files::not_a_picture_text, before the folder is
// written into), IO_ERROR "头像写入失败: {}" when the file cannot be written.
AppResult<std::string> upload_avatar(const std::string& filename, const std::string& base64_data,
                                     const std::string& entity_type);

// The avatars of clients and matchmakers stored before the small copies were made get theirs,
// written as upload_avatar writes it, so that the lists load a few kilobytes per face and not the
// photo: each avatar_url that names a stored avatar of this installation (directly inside one of
// the two folders, "{uuid}.{ext}") whose copy is missing. Stops between avatars when asked; a
// picture that does not decode keeps no copy (logged, tried again at the next login). Returns how
// many copies it wrote.
std::size_t write_missing_avatar_thumbnails(const db::PoolHandle& pool, std::stop_token stop = {});
// Runs it in the background as one of the account's tasks (a logout stops and joins it).
void start_avatar_thumbnail_pass(const db::PoolHandle& pool);

void register_storage_commands(Catalogue& catalogue);

}  // namespace corvalen
