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

}  // namespace corvalen::test
