// Real picture files for the attachment and thumbnail tests: PNG and JPEG written by
// stb_image_write, WebP by the program's own encoder, each a simple colour gradient.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace corvalen::test {

enum class PictureKind { Png, Jpeg, Webp };

// The encoded bytes of a width x height gradient in the given format.
std::string picture_bytes(PictureKind kind, int width, int height);
// A PNG with `noise_bits` of noise in its green channel, so that it compresses far less than a
// gradient: large files of a known size class for the image-loader tests.
std::string noisy_png_bytes(int width, int height, int noise_bits);

}  // namespace corvalen::test
