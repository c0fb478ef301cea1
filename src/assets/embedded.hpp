// The front end compiled into the program: every built file under its root-relative key
// ("/index.html", "/assets/index-abc123.js"), Brotli-compressed, in a perfect-hash table generated
// at build time. Read-only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvalen::assets {

struct EmbeddedAsset {
  std::string_view key;
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The entry of `key`, or null.
const EmbeddedAsset* find_embedded_asset(std::string_view key);
// Every entry.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace corvalen::assets
