// Images for the model: `load_image_data_url` (a local file as a "data:{mime};base64,..." URL,
// capped at 20 MiB, optionally re-encoded first), `compress_image_for_ai` (files over the
// threshold decoded by their extension, fitted within 1920 x 1920 with a triangle filter and
// written as JPEG of quality 75 into our private folder, created 0700, each file created
// exclusively with mode 0600), and `jpeg_data_url` (encoded images as content parts). Failures are
// the user-facing message texts. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalen {

inline constexpr std::uint64_t kMaxImageFileBytes = 20971520;
inline constexpr std::uint64_t kImageCompressThreshold = 2097152;

struct ImageToRead {
  std::string path;
  bool temporary = false;  // a re-encoded copy that the reader deletes after reading
};

// The file unchanged when at most `threshold` bytes, else a re-encoded JPEG copy; fails with
// "无法读取文件信息: {}", "图片解码失败 {}: {}" or "图片压缩写入失败: {}".
std::expected<ImageToRead, std::string> compress_image_for_ai(const std::string& path, std::uint64_t threshold);

// The file as a data URL; fails with "无法访问图片文件 {}: {}", "图片文件过大（超过 20 MB）：{}", a
// compressor message, "读取图片失败 {}: {}" or, for bytes that are no picture, the text of
// files::not_a_picture_text. A re-encoded copy is deleted after the read.
std::expected<std::string, std::string> load_image_data_url(const std::string& path, bool compress);

// One {"type":"image_url","image_url":{"url":...}} part per item: the item itself when it starts
// with "data:", else "data:image/jpeg;base64," followed by it.
// Parts are free bodies, so their members come in name order ("image_url" before "type").
nlohmann::json jpeg_data_url(const std::vector<std::string>& images);
// {"image_url":{"url":url},"type":"image_url"}.
nlohmann::json image_url_part(std::string url);

}  // namespace corvalen
