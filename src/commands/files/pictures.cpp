/*
 * Takes a picture file through open, read and check in that order, stopping at the first failure
 * and passing that step's own error on in the variant, so a caller can tell an unreadable file
 * from bytes that are no picture.
 */
#include "commands/files/pictures.hpp"

#include <fmt/format.h>

namespace corvalen::files {

std::expected<ChosenPicture, PictureFault> read_picture(platform::ChosenFile& file) {
  auto bytes = file.read_rest();
  if (!bytes) return std::unexpected(PictureFault(std::move(bytes.error())));
  auto info = image::check_picture(*bytes);
  if (!info) return std::unexpected(PictureFault(std::move(info.error())));
  return ChosenPicture{std::move(*bytes), *info};
}

std::expected<ChosenPicture, PictureFault> read_chosen_picture(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = platform::ChosenFile::open(path, limit);
  if (!file) return std::unexpected(PictureFault(std::move(file.error())));
  return read_picture(*file);
}

std::string not_a_picture_text(std::string_view name, const image::Error& e) {
  // Damaged data is the starting reason, so an error kind without a branch below is still
  // reported, under this text.
  std::string_view reason = "图片数据已损坏";
  if (e.kind == image::ErrorKind::Unsupported) reason = "不是能识别的图片格式";
  else if (e.kind == image::ErrorKind::TooLarge) reason = "图片像素过多";
  return fmt::format("不是可读取的图片 {}: {}", name, reason);
}

}  // namespace corvalen::files
