#include "commands/cloud_salt/device_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "commands/catalogue.hpp"
#include "keys/master_key.hpp"
#include "platform/paths.hpp"
#include "utils/crypto.hpp"
#include "utils/text.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kOldService = "qvx_ai_match_device";
constexpr std::string_view kOldAccount = "device_id";

// Whether a trimmed text can serve as the id: it goes into the X-Device-Id header of cloud requests
// (where a line break would start another header and a U+0000 would cut it short) and into the key
// custody, so a text with a control character is no id.
bool usable_id(std::string_view id) { return !id.empty() && !text::has_control(id); }

// The trimmed UTF-8 content of the file, or nothing (missing, unreadable, not UTF-8, blank, or
// holding a control character).
std::optional<std::string> read_id(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!crypto::is_valid_utf8(text)) return std::nullopt;
  auto id = text::trim(text);
  if (!usable_id(id)) return std::nullopt;
  return std::string(id);
}

// Writes all of `id` to an open descriptor; an interrupted write is retried, any other failure
// or a write that takes no bytes ends the writing.
bool write_id(int fd, std::string_view id) {
  std::size_t off = 0;
  while (off < id.size()) {
    ssize_t n = ::write(fd, id.data() + off, id.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool replace_file(const std::filesystem::path& file, std::string_view id) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_id(fd, id);
  return ::close(fd) == 0 && ok;
}

}  // namespace

DeviceIdentity::DeviceIdentity(std::function<std::expected<std::filesystem::path, std::string>()> config_dir,
                               std::function<platform::CredentialStore&()> store)
    : config_dir_(config_dir ? std::move(config_dir) : platform::user_config_dir),
      store_(store ? std::move(store) : platform::credential_store) {}

std::string DeviceIdentity::remember(std::string id) {
  std::lock_guard lock(mutex_);
  if (!cached_) cached_ = std::move(id);
  return *cached_;
}

std::optional<std::string> DeviceIdentity::cached() {
  std::lock_guard lock(mutex_);
  return cached_;
}

AppResult<std::string> DeviceIdentity::device_id_or_create() {
  if (auto id = cached()) return *id;
  // One resolution at a time: the first calls of a process can come at once (the login's
  // background key work beside the device registration), and two of them would each create an id,
  // so that the device registered one and sent the other.
  std::lock_guard resolving(resolve_mutex_);
  if (auto id = cached()) return *id;
  auto base = config_dir_();
  if (!base) return fail(AppError::unknown(fmt::format("无法获取 APPDATA: {}", base.error())));
  auto folder = *base / platform::kAppIdentifier;
  auto file = folder / "device_id";

  if (auto id = read_id(file)) return remember(std::move(*id));

  // An id kept by older versions in the credential store moves into the file once.
  if (auto entry = store_().entry(kOldService, kOldAccount)) {
    if (auto old = entry->get_password(); old && usable_id(*old)) {
      // The folder may not exist yet on a profile that only ever had the store entry.
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (replace_file(file, *old)) (void)entry->delete_credential();
      return remember(std::move(*old));
    }
  }

  std::string fresh = crypto::uuid_v4();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)write_id(fd, fresh);
    ::close(fd);
    return remember(std::move(fresh));
  }
  if (int e = errno; e != EEXIST) {
    return fail(AppError::unknown(fmt::format("存储设备 ID 失败: {} (os error {})", std::strerror(e), e)));
  }
  // Another thread or process created the file after our read: adopt what it wrote, and write
  // ours only over a file that is still blank.
  if (auto id = read_id(file)) return remember(std::move(*id));
  if (!replace_file(file, fresh)) return remember(std::move(fresh));
  if (auto id = read_id(file)) return remember(std::move(*id));
  return remember(std::move(fresh));
}

AppResult<std::string> device_id_or_create() {
  static DeviceIdentity identity;
  return identity.device_id_or_create();
}

void hand_device_id_to_key_custody() {
  crypto::key_custody().set_device_id_source([]() -> std::expected<std::string, std::string> {
    auto id = device_id_or_create();
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  });
}

void register_device_id_commands(Catalogue& catalogue) {
  catalogue.add("get_device_id", CommandKind::Task, [](CommandCall&) { return reply_with(device_id_or_create()); });
}

}  // namespace corvalen
