#include "keys/sealed_file.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "keys/master_key.hpp"
#include "platform/mapped_file.hpp"
#include "runtime/task_owner.hpp"
#include "utils/crash_point.hpp"
#include "utils/log.hpp"
#include "utils/step_timing.hpp"

namespace corvalen {

std::filesystem::path db_side_file(const std::filesystem::path& db_path, std::string_view extension) {
  auto p = db_path;
  p.replace_extension(std::string(".") + std::string(extension));
  return p;
}

}  // namespace corvalen

namespace corvalen::crypto {
namespace {

constexpr const char* kTarget = "corvalen::utils::crypto";
constexpr std::string_view kDbKeySalt = "rlqd-v7";
constexpr std::initializer_list<int> kDelays = {100, 300, 800, 1500};

using std::filesystem::path;
using platform::error_text;

std::mutex& db_encryption_lock() {
  static std::mutex m;
  return m;
}

bool missing(std::error_code ec) { return ec == std::errc::no_such_file_or_directory; }

OpenError damaged(std::string message) { return {OpenError::Kind::Damaged, std::move(message)}; }
OpenError transient(std::string message) { return {OpenError::Kind::Transient, std::move(message)}; }

std::expected<path, std::string> key_folder(KeyCustody& custody, const path& file) {
  if (auto dir = custody.get_crypto_data_dir()) return *dir;
  path grandparent = file.parent_path().parent_path();
  if (file.parent_path().empty() || grandparent.empty()) return std::unexpected(std::string("无法确定应用数据目录"));
  return grandparent;
}

std::expected<Key32, MasterKeyError> master_key_for(KeyCustody& custody, const path& folder) {
  return custody.get_or_restore_master_key(folder);
}

// create, write, flush, close: each failure keeps the temporary file and names its step.
struct WriteTexts {
  const char* create;
  const char* write;
  const char* sync;
};

std::expected<void, std::string> write_synced(platform::FileSystem& fs, const path& p, ByteView bytes,
                                              const WriteTexts& texts) {
  auto file = fs.create(p);
  if (!file) return std::unexpected(fmt::format(fmt::runtime(texts.create), error_text(file.error())));
  if (auto ec = (*file)->write_all(bytes)) return std::unexpected(fmt::format(fmt::runtime(texts.write), error_text(ec)));
  if (auto ec = (*file)->sync()) return std::unexpected(fmt::format(fmt::runtime(texts.sync), error_text(ec)));
  if (auto ec = (*file)->close()) return std::unexpected(fmt::format(fmt::runtime(texts.sync), error_text(ec)));
  return {};
}

// On the process's own file system a database file is sealed and opened a block at a time: the
// source mapped (its pages are the page cache's, so nothing copies them out to work on them), each
// block encrypted or decrypted into one buffer that stays in the processor's cache and written
// from there. No buffer of the database's size is made, filled or freed. The buffer is aligned to
// the page, and every block starts at a multiple of its size in the file written, so each write
// copies from an aligned address to an aligned offset of the page cache.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;

class BlockBuffer {
 public:
  BlockBuffer() : data_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBlockSize))) {
    if (!data_) throw std::bad_alloc();
  }
  ~BlockBuffer() {
    wipe(data_, kBlockSize);
    std::free(data_);
  }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  std::span<std::uint8_t> span() { return {data_, kBlockSize}; }

 private:
  std::uint8_t* data_;
};

// Decrypts the checked sealed file `sealed` block by block into `tmp` (or, with none, only checks
// it). What the blocks hold is unauthenticated until the tag checks, so it goes nowhere but the
// temporary plain file, which is removed when the tag does not check. The failures are told in
// the order of an opening in memory: a file that does not authenticate first, then the temporary
// file's steps.
std::expected<void, OpenError> open_into_file(platform::FileSystem& fs, const Key32& key, ByteView sealed,
                                              const path* tmp) {
  auto stream = AeadOpenStream::begin(Aead::Aes256Gcm, key, sealed.subspan(5, kAeadNonceSize));
  if (!stream) return std::unexpected(transient(fmt::format("初始化解密器失败: {}", stream.error().detail)));
  std::unique_ptr<platform::WritableFile> file;
  std::optional<std::string> file_failure;
  if (tmp) {
    if (auto created = fs.create(*tmp)) file = std::move(*created);
    else file_failure = fmt::format("创建临时文件失败: {}", error_text(created.error()));
  }
  const ByteView body = sealed.subspan(kSealedHeaderSize, sealed.size() - kSealedMinimumSize);
  BlockBuffer block;
  bool opened = true;
  for (std::size_t off = 0; off < body.size() && opened; off += kBlockSize) {
    ByteView piece = body.subspan(off, std::min(kBlockSize, body.size() - off));
    auto out = block.span().first(piece.size());
    opened = stream->update(piece, out).has_value();
    if (opened && file && !file_failure) {
      if (auto ec = file->write_all(out)) file_failure = fmt::format("写入临时文件失败: {}", error_text(ec));
    }
  }
  if (!opened || !stream->finish(sealed.last(kAeadTagSize))) {
    file.reset();
    if (tmp) (void)fs.remove(*tmp);
    return std::unexpected(damaged("数据库文件解密失败（密钥不匹配或文件已损坏）"));
  }
  step_timing::mark("decrypt_and_write_plain_file");
  if (file_failure) return std::unexpected(transient(*file_failure));
  if (!file) return {};
  if (auto ec = file->sync(); ec || (ec = file->close())) {
    return std::unexpected(transient(fmt::format("同步临时文件失败: {}", error_text(ec))));
  }
  step_timing::mark("sync_plain_file");
  return {};
}

// Encrypts `plain` block by block into the sealed file `tmp`: the header ("CVDB", 1, a fresh
// nonce) at the start of the first block, the tag after the last byte.
std::expected<void, std::string> seal_into_file(platform::FileSystem& fs, const Key32& key, ByteView plain,
                                                const path& tmp) {
  SealedHeader header{};
  std::memcpy(header.data(), kSealedMagic, 4);
  header[4] = kSealedVersion;
  random_fill(std::span(header).subspan(5, kAeadNonceSize));
  auto stream = AeadSealStream::begin(Aead::Aes256Gcm, key, ByteView(header).subspan(5, kAeadNonceSize));
  if (!stream) return std::unexpected(fmt::format("初始化加密器失败: {}", stream.error().detail));
  auto file = fs.create(tmp);
  if (!file) return std::unexpected(fmt::format("创建临时加密文件失败: {}", error_text(file.error())));
  BlockBuffer block;
  const auto buffer = block.span();
  std::memcpy(buffer.data(), header.data(), kSealedHeaderSize);
  std::size_t fill = kSealedHeaderSize;
  auto flush = [&]() -> std::expected<void, std::string> {
    if (auto ec = (*file)->write_all(buffer.first(fill))) {
      return std::unexpected(fmt::format("写入临时加密文件失败: {}", error_text(ec)));
    }
    fill = 0;
    return {};
  };
  for (std::size_t off = 0; off < plain.size();) {
    const std::size_t n = std::min(kBlockSize - fill, plain.size() - off);
    if (!stream->update(plain.subspan(off, n), buffer.subspan(fill, n))) {
      return std::unexpected(std::string("数据库文件加密失败"));
    }
    fill += n;
    off += n;
    if (fill == kBlockSize) {
      if (auto w = flush(); !w) return w;
    }
  }
  if (kBlockSize - fill < kAeadTagSize) {
    if (auto w = flush(); !w) return w;
  }
  if (!stream->finish(buffer.subspan(fill, kAeadTagSize))) return std::unexpected(std::string("数据库文件加密失败"));
  fill += kAeadTagSize;
  if (auto w = flush(); !w) return w;
  step_timing::mark("seal_and_write_sealed_file");
  if (auto ec = (*file)->sync(); ec || (ec = (*file)->close())) {
    return std::unexpected(fmt::format("fsync 加密文件失败: {}", error_text(ec)));
  }
  step_timing::mark("sync_sealed_file");
  return {};
}

}  // namespace

// The pauses are for a file that exists and is held open elsewhere; waiting for one that is not
// there cannot help, so that ends the retries at once.
std::error_code remove_with_retries(platform::FileSystem& fs, const path& p, std::initializer_list<int> delays_ms) {
  std::error_code ec = fs.remove(p);
  for (int d : delays_ms) {
    if (!ec || missing(ec)) break;
    fs.sleep(std::chrono::milliseconds(d));
    ec = fs.remove(p);
  }
  return missing(ec) ? std::error_code{} : ec;
}

std::error_code rename_with_retries(platform::FileSystem& fs, const path& from, const path& to,
                                    std::initializer_list<int> delays_ms) {
  std::error_code ec = fs.rename(from, to);
  for (int d : delays_ms) {
    if (!ec || missing(ec)) break;
    fs.sleep(std::chrono::milliseconds(d));
    ec = fs.rename(from, to);
  }
  return ec;
}

std::expected<Key32, std::string> derive_db_key(const Key32& master_key, std::int64_t account_id) {
  auto info = be64(account_id);
  auto key = hkdf_sha256_key(master_key.view(), as_bytes(kDbKeySalt), info);
  if (!key) return std::unexpected(fmt::format("HKDF expand 失败: {}", key.error()));
  return key;
}

std::expected<void, std::string> check_sealed_header(ByteView sealed) {
  if (sealed.size() < kSealedMinimumSize) return std::unexpected(std::string("加密文件过短或损坏"));
  if (std::memcmp(sealed.data(), kSealedMagic, 4) != 0) {
    return std::unexpected(std::string("不是有效的 CVDB 加密文件（魔数校验失败）"));
  }
  if (sealed[4] != kSealedVersion) return std::unexpected(fmt::format("不支持的 CVDB 版本: {}", int(sealed[4])));
  return {};
}

std::expected<SealedHeader, std::string> seal_database_in_place(const Key32& file_key, std::span<std::uint8_t> buffer) {
  SealedHeader header{};
  std::memcpy(header.data(), kSealedMagic, 4);
  header[4] = kSealedVersion;
  random_fill(std::span(header).subspan(5, kAeadNonceSize));
  std::size_t n = buffer.size() - kAeadTagSize;
  // GCM is a stream mode: encrypting onto its own input is supported.
  auto sealed = aead_seal_into(Aead::Aes256Gcm, file_key, ByteView(header).subspan(5, kAeadNonceSize),
                               ByteView(buffer).first(n), buffer);
  if (!sealed) {
    if (sealed.error().kind == AeadError::Kind::Init) {
      return std::unexpected(fmt::format("初始化加密器失败: {}", sealed.error().detail));
    }
    return std::unexpected(std::string("数据库文件加密失败"));
  }
  return header;
}

std::expected<std::span<std::uint8_t>, OpenError> open_database_in_place(const Key32& file_key,
                                                                         std::span<std::uint8_t> sealed) {
  auto body = sealed.subspan(kSealedHeaderSize);
  auto plain = body.first(body.size() - kAeadTagSize);
  auto opened = aead_open_into(Aead::Aes256Gcm, file_key, ByteView(sealed).subspan(5, kAeadNonceSize), body, plain);
  if (!opened) {
    // A cipher that cannot start may pass; a tag that does not check means the file is not ours.
    if (opened.error().kind == AeadError::Kind::Init) {
      return std::unexpected(transient(fmt::format("初始化解密器失败: {}", opened.error().detail)));
    }
    return std::unexpected(damaged("数据库文件解密失败（密钥不匹配或文件已损坏）"));
  }
  return plain;
}

std::expected<path, OpenError> decrypt_database_file(const path& sealed_path, std::int64_t account_id,
                                                     SealingContext ctx) {
  KeyCustody& custody = ctx.custody ? *ctx.custody : key_custody();
  platform::FileSystem& fs = ctx.fs ? *ctx.fs : platform::real_file_system();

  auto folder = key_folder(custody, sealed_path);
  if (!folder) return std::unexpected(transient(folder.error()));

  // The process's own file system maps the file; an injected one reads it into memory.
  const bool mapped = !ctx.fs;
  std::optional<platform::MappedFile> mapping;
  std::optional<LargeBytes> read;
  if (mapped) {
    auto m = platform::MappedFile::open(sealed_path);
    if (!m) return std::unexpected(transient(fmt::format("读取加密文件失败: {}", error_text(m.error()))));
    mapping.emplace(std::move(*m));
  } else {
    auto r = fs.read_all(sealed_path);
    if (!r) return std::unexpected(transient(fmt::format("读取加密文件失败: {}", error_text(r.error()))));
    read.emplace(std::move(*r));
  }
  const ByteView sealed = mapped ? mapping->bytes() : ByteView(*read);
  if (auto h = check_sealed_header(sealed); !h) return std::unexpected(damaged(h.error()));
  step_timing::mark(mapped ? "map_sealed_file" : "read_sealed_file");

  auto master = master_key_for(custody, *folder);
  if (!master) {
    bool lost = master.error().kind == MasterKeyError::Kind::NeedsCloudRecovery;
    return std::unexpected(OpenError{lost ? OpenError::Kind::KeyLost : OpenError::Kind::Transient,
                                     master.error().to_string()});
  }
  auto key = derive_db_key(*master, account_id);
  if (!key) return std::unexpected(transient(key.error()));
  step_timing::mark("master_key");

  std::string name = sealed_path.filename().string();
  const bool named = is_valid_utf8(name) && name.ends_with(".enc");
  path db_path = sealed_path.parent_path() / (named ? name.substr(0, name.size() - 4) : name);
  path tmp = db_side_file(db_path, "db.tmp");
  path stale = db_side_file(db_path, "db.stale");

  if (mapped) {
    if (auto w = open_into_file(fs, *key, sealed, named ? &tmp : nullptr); !w) return std::unexpected(w.error());
    if (!named) return std::unexpected(transient("无法从加密文件路径推导数据库路径"));
  } else {
    auto plain = open_database_in_place(*key, *read);
    if (!plain) return std::unexpected(plain.error());
    step_timing::mark("decrypt_in_memory");
    if (!named) return std::unexpected(transient("无法从加密文件路径推导数据库路径"));
    if (auto w = write_synced(fs, tmp, *plain, {"创建临时文件失败: {}", "写入临时文件失败: {}", "同步临时文件失败: {}"}); !w) {
      return std::unexpected(transient(w.error()));
    }
    step_timing::mark("write_and_sync_plain_file");
  }

  // The old plain file goes first; one held open elsewhere is moved aside instead.
  if (auto ec = remove_with_retries(fs, db_path, kDelays)) {
    log::warn(kTarget, "[CVDB] remove_file 多次重试失败，尝试重命名为 .db.stale");
    (void)fs.remove(stale);
    if (auto rc = rename_with_retries(fs, db_path, stale, kDelays)) {
      (void)fs.remove(tmp);
      return std::unexpected(OpenError{OpenError::Kind::FileHeld,
                                       fmt::format("旧数据库文件被占用且无法重命名: {}", error_text(rc))});
    }
    log::warn(kTarget, "[CVDB] 旧 .db 文件被锁定，已重命名为 .db.stale: {}", stale.string());
  }
  if (auto ec = fs.rename(tmp, db_path)) {
    (void)fs.remove(tmp);
    return std::unexpected(transient(fmt::format("重命名临时文件失败: {}", error_text(ec))));
  }
  fs.sync_dir(db_path.parent_path());
  if (fs.exists(stale)) {
    if (auto ec = fs.remove(stale)) {
      log::warn(kTarget, "[CVDB] 清理 .db.stale 失败（非致命）: {}", error_text(ec));
    } else {
      log::info(kTarget, "[CVDB] 已清理残留 .db.stale 文件: {}", stale.string());
    }
  }
  step_timing::mark("put_plain_file_in_place");
  log::info(kTarget, "[CVDB] 数据库已解密: {}", db_path.string());
  return db_path;
}

namespace {

// The file key of `account_id`, with the master key found for the folder of `file`.
std::expected<Key32, std::string> file_key_for(KeyCustody& custody, const path& file, std::int64_t account_id) {
  auto folder = key_folder(custody, file);
  if (!folder) return std::unexpected(folder.error());
  auto master = master_key_for(custody, *folder);
  if (!master) return std::unexpected(master.error().to_string());
  return derive_db_key(*master, account_id);
}

// Puts the complete sealed file `tmp` at `enc` in one rename, so that one whole sealed file is in
// place at every moment. With `set_aside`, the old sealed file keeps a second name (a temporary of
// this process, added to it) across the rename, so that freeing its blocks is left to whoever
// removes that name.
std::expected<void, std::string> put_sealed_in_place(platform::FileSystem& fs, const path& tmp, const path& enc,
                                                     std::vector<path>* set_aside) {
  if (set_aside) {
    path old = platform::begin_temporary(enc.parent_path(), enc.filename().string());
    std::error_code ec;
    std::filesystem::create_hard_link(enc, old, ec);
    if (ec) platform::end_temporary(old);
    else set_aside->push_back(std::move(old));
  }
  if (auto ec = fs.rename(tmp, enc)) {
    (void)fs.remove(tmp);
    return std::unexpected(fmt::format("重命名加密文件失败: {}", error_text(ec)));
  }
  fs.sync_dir(enc.parent_path());
  step_timing::mark("put_sealed_file_in_place");
  return {};
}

path sealed_tmp_path(const path& enc) {
  path tmp = enc;
  tmp += ".tmp";
  return tmp;
}

// Encrypts `file` (room for the header, the database, kAeadTagSize spare bytes) in place into the
// whole sealed file and puts it at `enc` through "<name>.enc.tmp". The file goes out in one write
// from one buffer: a header written apart would leave the payload at another offset in memory than
// in the file, and copying it so into the page cache takes about twice as long.
std::expected<void, std::string> write_sealed(platform::FileSystem& fs, const Key32& key, std::span<std::uint8_t> file,
                                              const path& enc, std::vector<path>* set_aside = nullptr) {
  auto header = seal_database_in_place(key, file.subspan(kSealedHeaderSize));
  if (!header) return std::unexpected(header.error());
  std::memcpy(file.data(), header->data(), kSealedHeaderSize);
  step_timing::mark("seal_in_memory");
  const path tmp = sealed_tmp_path(enc);
  if (auto w = write_synced(fs, tmp, file, {"创建临时加密文件失败: {}", "写入临时加密文件失败: {}", "fsync 加密文件失败: {}"});
      !w) {
    return std::unexpected(w.error());
  }
  step_timing::mark("write_and_sync_sealed_file");
  return put_sealed_in_place(fs, tmp, enc, set_aside);
}

// Renames the plain file `p` to a temporary of this process beside it, which keeps it noted as
// under way; none when `p` is not there or cannot be renamed (the caller then removes it in place).
std::optional<path> set_plain_file_aside(platform::FileSystem& fs, const path& p) {
  path aside = platform::begin_temporary(p.parent_path(), p.filename().string());
  if (!fs.rename(p, aside)) return aside;
  platform::end_temporary(aside);
  return std::nullopt;
}

// Removes the files set aside (the plain files, the old sealed file's second name), as process work (so that the process's end waits for it), or here
// when no such work can start any more.
void remove_behind(std::vector<path> set_aside) {
  if (set_aside.empty()) return;
  auto remove_all = [set_aside] {
    for (const path& p : set_aside) {
      if (auto ec = remove_with_retries(platform::real_file_system(), p, kDelays)) {
        // Left to the clean-up at the next start.
        log::warn(kTarget, "[CVDB] 删除已移开的文件失败({}): {}", p.string(), error_text(ec));
      }
      platform::end_temporary(p);
    }
  };
  if (!runtime::process_tasks().post("remove_plain_files", remove_all)) remove_all();
}

}  // namespace

std::expected<void, std::string> seal_database_to_file(std::span<std::uint8_t> file, const path& sealed_path,
                                                       std::int64_t account_id, SealingContext ctx) {
  KeyCustody& custody = ctx.custody ? *ctx.custody : key_custody();
  platform::FileSystem& fs = ctx.fs ? *ctx.fs : platform::real_file_system();
  auto key = file_key_for(custody, sealed_path, account_id);
  if (!key) return std::unexpected(key.error());
  return write_sealed(fs, *key, file, sealed_path);
}

std::expected<path, std::string> encrypt_database_file(const path& db_path, std::int64_t account_id,
                                                       SealingContext ctx) {
  std::unique_lock lock(db_encryption_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("加密互斥锁被占用（另一个加密操作进行中），跳过"));
  KeyCustody& custody = ctx.custody ? *ctx.custody : key_custody();
  platform::FileSystem& fs = ctx.fs ? *ctx.fs : platform::real_file_system();
  auto key = file_key_for(custody, db_path, account_id);
  if (!key) return std::unexpected(key.error());
  step_timing::mark("master_key");

  path enc = db_side_file(db_path, "db.enc");
  const bool behind = ctx.plain_removal == PlainRemoval::Behind && !ctx.fs;
  std::vector<path> set_aside;
  std::expected<void, std::string> sealed;
  if (!ctx.fs) {
    // The process's own file system: the plain file mapped and sealed block by block.
    auto plain = platform::MappedFile::open(db_path);
    if (!plain) return std::unexpected(fmt::format("读取数据库文件失败: {}", error_text(plain.error())));
    step_timing::mark("map_plain_file");
    const path tmp = sealed_tmp_path(enc);
    sealed = seal_into_file(fs, *key, plain->bytes(), tmp);
    if (sealed) sealed = put_sealed_in_place(fs, tmp, enc, behind ? &set_aside : nullptr);
  } else {
    // Read after room for the header and with room for the tag, so the file is encrypted where it
    // lies and written from there whole: one copy in memory, exactly the sealed file's size.
    auto plain = fs.read_all(db_path, kAeadTagSize, kSealedHeaderSize);
    if (!plain) return std::unexpected(fmt::format("读取数据库文件失败: {}", error_text(plain.error())));
    plain->resize(plain->size() + kAeadTagSize);
    step_timing::mark("read_plain_file");
    sealed = write_sealed(fs, *key, *plain, enc);
  }
  if (!sealed) {
    remove_behind(std::move(set_aside));
    return std::unexpected(sealed.error());
  }

  // Only now, with the sealed file complete, do the plain files go.
  for (const path& p : {db_path, db_side_file(db_path, "db-wal"), db_side_file(db_path, "db-shm")}) {
    if (behind) {
      if (auto aside = set_plain_file_aside(fs, p)) {
        set_aside.push_back(std::move(*aside));
        continue;
      }
    }
    if (auto ec = remove_with_retries(fs, p, kDelays)) {
      remove_behind(std::move(set_aside));
      return std::unexpected(fmt::format("删除明文文件失败({}): {}", p.string(), error_text(ec)));
    }
  }
  // Test builds: a kill here leaves the plain files under their set-aside names.
  if (!set_aside.empty()) crash_point("plain_files_set_aside");
  remove_behind(std::move(set_aside));
  step_timing::mark(behind ? "set_plain_files_aside" : "remove_plain_files");
  log::info(kTarget, "[CVDB] 数据库已加密: {}", enc.string());
  return enc;
}

}  // namespace corvalen::crypto
