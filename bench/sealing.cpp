// Sealing and opening a 100 MB account database, next to OpenSSL's bare AES-256-GCM over the same
// bytes in memory (the limit: sealing should reach 80% of it), and the cost of a memoised field-key
// lookup next to the PBKDF2 derivation it saves. Run: bench_sealing [megabytes] [folder].
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "domain/pool.hpp"
#include "platform/credential_store.hpp"
#include "utils/crypto.hpp"
#include "keys/field_crypto.hpp"
#include "keys/master_key.hpp"
#include "keys/sealed_file.hpp"
#include "utils/large_buffer.hpp"
#include "utils/log.hpp"

namespace {

using namespace corvalen;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// OpenSSL's AES-256-GCM with nothing around it: one context, one update, the tag.
double raw_gcm_seconds(const LargeBytes& plain, crypto::Bytes& out) {
  crypto::Key32 key = crypto::random_key();
  crypto::Bytes nonce = crypto::random_bytes(12);
  auto start = Clock::now();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return seconds_since(start);
}

void touch(const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  auto base = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  auto dir = base / fmt::format("corvalen-bench-sealing-{}", crypto::hex_encode(crypto::random_bytes(6)));
  std::filesystem::create_directories(dir / "pb_data");
  std::size_t size = mb * 1024 * 1024;

  platform::FileCredentialStore store(dir / "credentials.json");
  crypto::KeyCustody custody(crypto::KeyCustodyDeps{
      .store = [&]() -> platform::CredentialStore& { return store; },
      .device_id = []() -> std::expected<std::string, std::string> { return std::string("bench-device"); },
      .fs = nullptr,
      .now_seconds = {},
      .fallback_dir = [&]() -> std::optional<std::filesystem::path> { return dir; },
  });
  (void)custody.get_or_restore_master_key(dir);

  LargeBytes plain(size);
  crypto::random_fill(plain);
  crypto::Bytes out(size + 16);
  double raw = 1e9;
  for (int i = 0; i < 3; ++i) raw = std::min(raw, raw_gcm_seconds(plain, out));

  // The sealing's own work on the database already in memory, as encrypt_database_file and
  // decrypt_database_file do it: in place, in the buffer the file was read into.
  crypto::Key32 file_key = *crypto::derive_db_key(*custody.get_or_restore_master_key(dir), 1);
  LargeBytes work(crypto::kSealedHeaderSize + size + crypto::kAeadTagSize);
  std::memcpy(work.data() + crypto::kSealedHeaderSize, plain.data(), size);
  double seal_mem = 1e9, open_mem = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    auto header = crypto::seal_database_in_place(file_key, std::span(work).subspan(crypto::kSealedHeaderSize));
    seal_mem = std::min(seal_mem, seconds_since(t));
    if (!header) return std::fprintf(stderr, "in-memory sealing failed\n"), 1;
    std::memcpy(work.data(), header->data(), header->size());
    t = Clock::now();
    auto opened = crypto::open_database_in_place(file_key, work);
    open_mem = std::min(open_mem, seconds_since(t));
    if (!opened || std::memcmp(opened->data(), plain.data(), size) != 0) {
      return std::fprintf(stderr, "in-memory round trip failed\n"), 1;
    }
  }
  work = LargeBytes();

  auto db = user_db_path(dir, 1);
  {
    std::ofstream f(db, std::ios::binary);
    f.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  plain.clear();
  plain.shrink_to_fit();
  out.clear();
  out.shrink_to_fit();

  crypto::SealingContext ctx{&custody, nullptr};
  double seal = 1e9, open = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Side files present, and a plain file to replace when opening, so that neither operation
    // pauses for a missing file: the figures are the work, not the retry schedule.
    touch(db_side_file(db, "db-wal"));
    touch(db_side_file(db, "db-shm"));
    auto t = Clock::now();
    auto s = crypto::encrypt_database_file(db, 1, ctx);
    seal = std::min(seal, seconds_since(t));
    if (!s) return std::fprintf(stderr, "sealing failed: %s\n", s.error().c_str()), 1;
    touch(db);
    t = Clock::now();
    auto o = crypto::decrypt_database_file(*s, 1, ctx);
    open = std::min(open, seconds_since(t));
    if (!o) return std::fprintf(stderr, "opening failed: %s\n", o.error().message.c_str()), 1;
  }

  auto rate = [&](double s) { return static_cast<double>(size) / (1024.0 * 1024.0) / s; };
  std::printf("file %zu MB in %s\n", mb, dir.c_str());
  std::printf("raw AES-256-GCM (OpenSSL, in memory)  %8.1f MB/s\n", rate(raw));
  std::printf("seal in memory (in place)             %8.1f MB/s   %5.1f%% of raw (target >= 80%%)\n", rate(seal_mem),
              100.0 * raw / seal_mem);
  std::printf("open in memory (in place)             %8.1f MB/s   %5.1f%% of raw (target >= 80%%)\n", rate(open_mem),
              100.0 * raw / open_mem);
  std::printf("seal file (read, seal, write, fsync)  %8.1f MB/s   %5.1f%% of raw (bound by the disk)\n", rate(seal),
              100.0 * raw / seal);
  std::printf("open file (read, open, write, fsync)  %8.1f MB/s   %5.1f%% of raw (bound by the disk)\n", rate(open),
              100.0 * raw / open);

  // Field keys: the first derivation pays PBKDF2, every later one is a memo hit.
  crypto::CloudSalt salt{};
  auto material = crypto::cloud_salt_material(1, salt);
  auto t = Clock::now();
  (void)custody.derive_field_key_cached(material, crypto::kFieldKeyIterations);
  double first = seconds_since(t);
  constexpr int kHits = 200000;
  t = Clock::now();
  for (int i = 0; i < kHits; ++i) (void)custody.derive_field_key_cached(material, crypto::kFieldKeyIterations);
  double hit = seconds_since(t) / kHits;
  std::printf("field key, first derivation (600000 iterations)  %10.1f ms\n", first * 1e3);
  std::printf("field key, memoised lookup                       %10.3f us   (%.0fx cheaper)\n", hit * 1e6,
              first / hit);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
