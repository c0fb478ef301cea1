#include "commands/storage/storage.hpp"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "commands/files/file_names.hpp"
#include "commands/files/pictures.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kTarget = "corvalen::commands::storage";

// The stored extension: the lower-cased extension of the name's last component (slash and
// backslash both separate), "jpg" when it has none.
std::string avatar_extension(std::string_view filename) {
  auto name = files::final_component(filename, /*backslash_too=*/true);
  if (!name) return "jpg";
  auto ext = files::extension_of_name(*name);
  if (!ext) return "jpg";
  return text::to_lower(*ext);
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
  return path;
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
