// The hash of the embedded-asset table, shared by the build-time generator and the lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalen::assets {

// FNV-1a over the key, mixed with a seed the generator picks so that no two keys share a slot.
constexpr std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6dU;
  h ^= h >> 12;
  return h;
}

}  // namespace corvalen::assets
