#include "commands/storage/storage.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/pictures.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "runtime/task_owner.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::storage";
// The longer side of an avatar's small copy: the lists show avatars of 28 to 64 pixels, twice that
// on a dense screen.
constexpr int kAvatarThumbnailSide = 256;

// The stored extension: the lower-cased extension of the name's last component (slash and
// backslash both separate), "jpg" when it has none.
std::string avatar_extension(std::string_view filename) {
  auto name = files::final_component(filename, /*backslash_too=*/true);
  if (!name) return "jpg";
  auto ext = files::extension_of_name(*name);
  if (!ext) return "jpg";
  return text::to_lower(*ext);
}

// The small copy of `avatar` beside it, where the lists look for it.
std::filesystem::path avatar_thumbnail_of(const std::filesystem::path& avatar) {
  return avatar.parent_path() / "thumbnails" / (avatar.stem().string() + ".webp");
}

// Writes the small copy of the avatar `bytes` stored as `avatar`: "thumbnails/{stem}.webp" beside
// it, upright and fit within kAvatarThumbnailSide, so that a list of clients loads a few kilobytes
// per face instead of the photo. A picture that does not decode, or a copy that cannot be written,
// leaves the avatar without one (the page then shows the avatar itself) and is only logged.
void write_avatar_thumbnail(const std::filesystem::path& avatar, std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  auto failed = [&](std::string_view why) {
    log::warn(kTarget, "头像缩略图生成失败（列表显示原图）: {}: {}", files::path_text(avatar), why);
  };
  auto img = image::decode(bytes);
  if (!img) return failed(img.error().message);
  // A picture already that small is kept at its size, not enlarged.
  const bool small = img->width <= kAvatarThumbnailSide && img->height <= kAvatarThumbnailSide;
  const auto [w, h] =
      small ? std::pair(img->width, img->height) : image::fit_within(img->width, img->height, kAvatarThumbnailSide);
  auto webp = image::encode_webp(image::resize_triangle(*img, w, h));
  if (!webp) return failed(webp.error().message);
  const fs::path dir = avatar.parent_path() / "thumbnails";
  if (auto r = platform::ensure_dir(dir); !r) return failed(r.error());
  const fs::path target = avatar_thumbnail_of(avatar);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(webp->data()), static_cast<std::streamsize>(webp->size()));
  if (out) out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(target, ec);
    return failed(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  }
}

// Whether `name` is one upload_avatar gives a stored avatar: "{uuid}.{ext}", the UUID hyphenated
// in lower or upper case, the extension without dots or slashes (the page's rule for the small
// copy's address, files.js avatarThumbnailPath).
bool is_stored_avatar_name(std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  if (name.size() <= kUuidLength || name[kUuidLength] != '.') return false;
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const char c = name[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return name.substr(kUuidLength + 1).find_first_of("./\\") == std::string_view::npos;
}

// The avatar file an avatar_url names, when it is one this installation stored: directly inside
// one of the two avatar folders under `data_dir`, with a stored avatar's name. Any other value (a
// web address, a path from another computer, a file elsewhere) names nothing to make a copy of.
std::optional<std::filesystem::path> stored_avatar_file(const std::filesystem::path& data_dir, const std::string& url) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(url).lexically_normal();
  if (!is_stored_avatar_name(path.filename().string())) return std::nullopt;
  for (const char* folder : {"avatars/members", "avatars/matchmakers"}) {
    if (path.parent_path() == (data_dir / folder).lexically_normal()) return path;
  }
  return std::nullopt;
}

}  // namespace

AppResult<std::string> upload_avatar(const std::string& filename, const std::string& base64_data,
                                     const std::string& entity_type) {
  namespace fs = std::filesystem;
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::unknown(data_dir.error()));
  fs::path dir = *data_dir / (entity_type == "matchmakers" ? "avatars/matchmakers" : "avatars/members");
  if (auto r = platform::ensure_dir(dir); !r) return fail(AppError::unknown(r.error()));

  std::string_view encoded = base64_data;
  if (auto comma = encoded.find(','); comma != std::string_view::npos) encoded.remove_prefix(comma + 1);
  auto bytes = crypto::base64_decode(text::trim(encoded));
  if (!bytes) return fail(AppError::unknown(fmt::format("Base64 解码失败: {}", bytes.error())));
  if (auto picture = image::check_picture(*bytes); !picture)
    return fail(AppError::unknown(files::not_a_picture_text(filename, picture.error())));

  fs::path target = dir / fmt::format("{}.{}", crypto::uuid_v4(), avatar_extension(filename));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (out) out.close();
  if (!out) {
    int err = errno ? errno : EIO;
    return fail(AppError::io(fmt::format("头像写入失败: {}", std::error_code(err, std::generic_category()).message())));
  }
  std::string path = files::path_text(target);
  log::info(kTarget, "头像已保存: {} ({} bytes)", path, bytes->size());
  write_avatar_thumbnail(target, *bytes);
  return path;
}

std::size_t write_missing_avatar_thumbnails(const db::PoolHandle& pool, std::stop_token stop) {
  namespace fs = std::filesystem;
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return 0;
  std::vector<std::string> urls;
  {
    auto conn = pool->acquire();
    if (!conn) return 0;
    auto st = (*conn)->prepare(
        "SELECT avatar_url FROM members WHERE avatar_url IS NOT NULL AND avatar_url != '' "
        "UNION SELECT avatar_url FROM matchmakers WHERE avatar_url IS NOT NULL AND avatar_url != ''");
    if (!st) {
      log::warn(kTarget, "读取头像列表失败，缺少的头像缩略图本次不补: {}", st.error());
      return 0;
    }
    for (;;) {
      auto row = st->step();
      if (!row) {
        log::warn(kTarget, "读取头像列表失败，缺少的头像缩略图本次不补: {}", row.error());
        return 0;
      }
      if (!*row) break;
      urls.push_back(st->get_text(0));
    }
  }
  std::size_t written = 0;
  for (const std::string& url : urls) {
    if (stop.stop_requested()) break;
    auto avatar = stored_avatar_file(*data_dir, url);
    std::error_code ec;
    if (!avatar || fs::exists(avatar_thumbnail_of(*avatar), ec) || !fs::is_regular_file(*avatar, ec)) continue;
    auto bytes = platform::real_file_system().read_all(*avatar);
    if (!bytes) {
      log::warn(kTarget, "头像缩略图生成失败（列表显示原图）: {}: {}", files::path_text(*avatar), bytes.error().message());
      continue;
    }
    write_avatar_thumbnail(*avatar, std::span<const std::uint8_t>(bytes->data(), bytes->size()));
    if (fs::exists(avatar_thumbnail_of(*avatar), ec)) ++written;
  }
  if (written > 0) log::info(kTarget, "已为 {} 个早先保存的头像补写缩略图", written);
  return written;
}

void start_avatar_thumbnail_pass(const db::PoolHandle& pool) {
  runtime::account_tasks().spawn("avatar_thumbnails",
                                 [pool](std::stop_token stop) { (void)write_missing_avatar_thumbnails(pool, stop); });
}

void register_storage_commands(Catalogue& catalogue) {
  catalogue.add("upload_avatar", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto filename = call.args.required_path("filename");
    auto base64_data = call.args.required<std::string>("base64Data");
    auto entity_type = call.args.required<std::string>("entityType");
    return reply_with(upload_avatar(filename, base64_data, entity_type));
  });
}

}  // namespace corvalen
