// Real picture files for the image, attachment and thumbnail tests, each a simple colour gradient:
// PNG by libpng, GIF by giflib, BMP by a plain writer here, JPEG and WebP by the program's own
// encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/image.hpp"

namespace corvalen::test {

enum class PictureKind { Png, Jpeg, Webp, Gif, Bmp };

// A width x height picture: red grows to the right, green downwards, blue 128, opaque.
image::Image gradient(int width, int height);
// The encoded bytes of `picture` in the given format. GIF maps each pixel to a 16 x 16 palette of
// red and green levels (exact for pictures whose red and green are multiples of 17) and, with
// `interlaced`, stores the rows in the four interlace passes. BMP is 24-bit BI_RGB, bottom-up.
std::string encode_picture(PictureKind kind, const image::Image& picture, bool interlaced = false);
// encode_picture(kind, gradient(width, height)).
std::string picture_bytes(PictureKind kind, int width, int height);
// A PNG with `noise_bits` of noise in its green channel, so that it compresses far less than a
// gradient: large files of a known size class for the image-loader tests.
std::string noisy_png_bytes(int width, int height, int noise_bits);

// A width x height picture whose left half is red and right half blue: which way it was turned
// shows in any corner, even after lossy encoding and scaling.
image::Image red_left_blue_right(int width, int height);
// The JPEG with an EXIF APP1 segment after its start marker whose IFD0 holds the orientation tag
// (in the byte order "MM" or, with `little_endian`, "II"), as a phone camera writes it.
std::string with_exif_orientation(const std::string& jpeg, int orientation, bool little_endian = false);

}  // namespace corvalen::test
