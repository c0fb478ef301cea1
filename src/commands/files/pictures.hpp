// Files offered as pictures (chat screenshots, avatars, photos for the model, progress images):
// a command that takes a file as a picture reads it through `read_chosen_picture`, which reads it
// as any named file (platform::ChosenFile: a regular file within the caller's limit) and refuses
// bytes that do not decode as a picture (image::check_picture), before they are stored or sent.
// `not_a_picture_text` is the one refusal text for such bytes. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/chosen_file.hpp"
#include "utils/image.hpp"

namespace corvalen::files {

// Why a file offered as a picture was refused: it could not be read, or its bytes are no picture.
using PictureFault = std::variant<platform::ChosenFileError, image::Error>;

struct ChosenPicture {
  std::vector<std::uint8_t> bytes;
  image::PictureInfo info;
};

// The rest of an opened file, when its bytes are a picture.
std::expected<ChosenPicture, PictureFault> read_picture(platform::ChosenFile& file);
// The file at `path` (at most `limit` bytes), when its bytes are a picture.
std::expected<ChosenPicture, PictureFault> read_chosen_picture(const std::filesystem::path& path, std::uint64_t limit);

// "不是可读取的图片 {name}: {reason}", the reason by the failure's kind (an unknown format, too many
// pixels, damaged data).
std::string not_a_picture_text(std::string_view name, const image::Error& e);

}  // namespace corvalen::files
