/*
 * Turns encoded picture bytes into upright 8-bit RGBA images, and images back into WebP or JPEG.
 * Decoding picks a decoder by the leading bytes, and that decoder learns the size from the header
 * and has it checked before it allocates pixels; the stored picture is then turned by the
 * orientation read from the same bytes. Scaling and encoding work on that same layout: rows from
 * top to bottom, four bytes per pixel, no padding between rows. Failures travel back as Error
 * values in std::expected, and nothing is kept between calls.
 */
#include "utils/image.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

namespace corvalen::image {
namespace {

// std::unexpected converts to a std::expected of any value type, so decoders and encoders with
// different results can all return this directly.
std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// The header's size, checked before any pixel is decoded: none at all is damage, more than the
// limit is refused as too large.
std::optional<Error> size_refused(std::int64_t width, std::int64_t height, std::int64_t max_pixels) {
  if (width <= 0 || height <= 0) return Error{ErrorKind::Damaged, "invalid image size"};
  // The product is taken in 64 bits: 65536 by 65536 is 4294967296, which a 32-bit product would
  // wrap to 0 and let through.
  if (width * height > max_pixels) return Error{ErrorKind::TooLarge, "image too large"};
  return std::nullopt;
}

// The length test comes first so that memcmp stays inside the span. A magic holding a zero byte
// must be passed with an explicit length, because a string_view made from a plain literal stops at
// the first zero.
bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The vector's bytes start at zero, so an untouched pixel is transparent black. The GIF decoder
// leaves transparent pixels that way, and the BMP decoder relies on the zero colour for indexes
// outside the palette.
Image blank(int width, int height) {
  return Image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), false};
}

}  // namespace

// Looks at signatures only; a match says nothing about whether the rest of the file can be
// decoded.
std::optional<Format> sniff_format(std::span<const std::uint8_t> b) {
  // RIFF is a container used for other media as well, so the form type at offset 8 has to match
  // too.
  if (b.size() >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return Format::Webp;
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, 0, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return Format::Gif;
  if (starts_with(b, 0, "BM")) return Format::Bmp;
  return std::nullopt;
}

std::string_view format_extension(Format f) {
  switch (f) {
    case Format::Jpeg: return "jpg";
    case Format::Png: return "png";
    case Format::Gif: return "gif";
    case Format::Bmp: return "bmp";
    case Format::Webp: return "webp";
  }
  return "";
}

namespace {

// TurboJPEG reports libjpeg's errors as return codes (its error manager's longjmp stays inside the
// library's own C frames).
struct TjHandleDeleter {
  // Used for compressor and decompressor handles alike; unique_ptr calls it only for a handle that
  // is not null.
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

std::expected<Image, Error> decode_jpeg(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  // The library takes the size as unsigned long, which is 32 bits on some platforms; a larger size
  // would be cut short in the call.
  if (bytes.size() > ULONG_MAX) return fail(ErrorKind::TooLarge, "JPEG file too large");
  TjHandle tj(tjInitDecompress());
  if (!tj) return fail(ErrorKind::Damaged, "JPEG decoder unavailable");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Reads only the header, so the size can be refused before the buffer for the pixels is
  // allocated.
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    return fail(ErrorKind::Damaged, std::string("invalid JPEG data: ") + tjGetErrorStr2(tj.get()));
  if (auto refused = size_refused(width, height, max_pixels)) return std::unexpected(*refused);
  // CMYK cannot be converted to RGB by the library: decode the inks and convert below.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  Image img = blank(width, height);
  // A progressive file with an absurd number of scans is refused instead of decoded for minutes.
  const int flags = TJFLAG_LIMITSCANS;
  // A pitch of 0 means rows without padding, which matches the buffer made by blank.
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), img.rgba.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0) {
    // A warning means the library got through the file despite damaged or missing data. What it
    // decoded is kept and marked incomplete; any other error drops the picture.
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING)
      return fail(ErrorKind::Damaged, std::string("invalid JPEG data: ") + tjGetErrorStr2(tj.get()));
    img.incomplete = true;
  }
  if (cmyk) {
    // Adobe's files store the inks inverted, which is what libjpeg hands back: each channel is
    // the ink's complement scaled by the black's complement.
    for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
      // The black value must be read before the fourth byte is overwritten with the opaque alpha
      // below.
      unsigned k = img.rgba[i + 3];
      // Adding 127 before the division rounds to the nearest value: an ink byte of 200 with k =
      // 128 gives (25600 + 127) / 255 = 100.
      for (int c = 0; c < 3; ++c) img.rgba[i + c] = static_cast<std::uint8_t>((img.rgba[i + c] * k + 127u) / 255u);
      img.rgba[i + 3] = 255;
    }
  }
  return img;
}

// libpng's simplified interface: its error handling (setjmp in its own frames) comes back as a
// zero return with the reason in image.message.
std::expected<Image, Error> decode_png(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  // The structure has to be zeroed and its version set before the first libpng call, which checks
  // both.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail(ErrorKind::Damaged, std::string("invalid PNG data: ") + png.message);
  if (auto refused = size_refused(png.width, png.height, max_pixels)) {
    // This path never reaches finish_read, so the reader opened above has to be released here.
    png_image_free(&png);
    return std::unexpected(*refused);
  }
  // Choosing the format after the header is read makes libpng convert whatever is stored, such as
  // palette, grey or 16-bit samples, to 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  Image img = blank(static_cast<int>(png.width), static_cast<int>(png.height));
  // finish_read releases the reader whatever its outcome.
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr))
    return fail(ErrorKind::Damaged, std::string("invalid PNG data: ") + png.message);
  return img;
}

// The read position handed to giflib through UserData. `at` never passes the end of `bytes`, which
// keeps the subtraction in gif_read from wrapping.
struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// Copies at most what is left and returns that count. With 10 bytes left and 255 wanted it gives
// 10, then 0 on the next call; giflib takes a short count as a read error, so a truncated file
// ends in a failure.
int gif_read(GifFileType* gif, GifByteType* out, int wanted) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t n = std::min(static_cast<std::size_t>(std::max(wanted, 0)), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

// Closing also frees the colour tables, so pointers into the GifFileType must not be used
// afterwards. A deleter has no way to report the close error, so it is dropped.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// GifErrorString returns null for a code it does not know, and a std::string must not be built
// from null.
std::unexpected<Error> gif_failure(const GifFileType* gif) {
  const char* why = GifErrorString(gif->Error);
  return fail(ErrorKind::Damaged, std::string("invalid GIF data: ") + (why ? why : "unknown error"));
}

// The transparent colour index of the graphic control extension before the first frame (-1: none);
// skips every other extension.
bool read_gif_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  // The first byte of a block is its length and the data follows it. `transparent` changes only
  // when giflib accepts the block, so with several control extensions the last accepted one
  // counts.
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock gcb{};
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  }
  // The remaining sub-blocks must be read up to the terminator, where giflib sets `block` to null;
  // otherwise the next record type would be read from the middle of this extension.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// The first frame drawn on a canvas the size of the logical screen (widened when the frame
// reaches past it), read row by row so that only the first frame is decoded.
std::expected<Image, Error> decode_gif_frame(GifFileType* gif, int transparent, std::int64_t max_pixels) {
  // Reads the frame's position, size and own colour table; the pixel rows follow it in the stream.
  if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif);
  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0)
    return fail(ErrorKind::Damaged, "invalid GIF data: empty frame");
  // A frame 40 wide at left 80 on a screen 100 wide gives a canvas 120 wide, so the row writes
  // below always stay inside the image.
  const std::int64_t width = std::max<std::int64_t>(gif->SWidth, std::int64_t{desc.Left} + desc.Width);
  const std::int64_t height = std::max<std::int64_t>(gif->SHeight, std::int64_t{desc.Top} + desc.Height);
  if (auto refused = size_refused(width, height, max_pixels)) return std::unexpected(*refused);
  // A frame's own colour table takes precedence over the one shared by the whole file.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return fail(ErrorKind::Damaged, "invalid GIF data: no colour table");
  Image img = blank(static_cast<int>(width), static_cast<int>(height));
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  // Interlaced frames store rows in four passes: every 8th from 0, every 8th from 4, every 4th
  // from 2, every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    // The rows arrive in the file's order, so the loop has to visit them in that same order. An
    // interlaced frame of 10 rows is filled as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    for (int row = desc.Interlace ? kStart[pass] : 0; row < desc.Height; row += desc.Interlace ? kStep[pass] : 1) {
      // A row that cannot be read fails the whole picture; unlike the JPEG decoder, this one
      // returns no partial image.
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return gif_failure(gif);
      // The row offset uses the canvas width, not the frame's, because the frame may cover only
      // part of the canvas.
      std::uint8_t* out = img.rgba.data() + ((static_cast<std::size_t>(desc.Top) + row) * width + desc.Left) * 4;
      for (int x = 0; x < desc.Width; ++x, out += 4) {
        const int index = line[x];
        // The pixel keeps the transparent black of the blank canvas. When no transparent colour is
        // set, the value is -1, which no index can equal.
        if (index == transparent) continue;
        // An index past the end of the colour table is drawn as opaque black instead of reading
        // outside the table.
        if (index < map->ColorCount) {
          out[0] = map->Colors[index].Red;
          out[1] = map->Colors[index].Green;
          out[2] = map->Colors[index].Blue;
        }
        out[3] = 255;
      }
    }
  }
  return img;
}

std::expected<Image, Error> decode_gif(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  // Declared before `gif` so that it is destroyed after it: giflib keeps a pointer to it for
  // reading.
  GifSource source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &error));
  if (!gif) {
    const char* why = GifErrorString(error);
    return fail(ErrorKind::Damaged, std::string("invalid GIF data: ") + (why ? why : "unknown error"));
  }
  int transparent = NO_TRANSPARENT_COLOR;
  // Walks the records up to the first frame, collecting the transparent index from extensions on
  // the way. A file that simply ends makes DGifGetRecordType fail, so the loop cannot run on.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_failure(gif.get());
    if (type == IMAGE_DESC_RECORD_TYPE) return decode_gif_frame(gif.get(), transparent, max_pixels);
    if (type == EXTENSION_RECORD_TYPE) {
      if (!read_gif_extension(gif.get(), transparent)) return gif_failure(gif.get());
    } else if (type == TERMINATE_RECORD_TYPE) {
      return fail(ErrorKind::Damaged, "invalid GIF data: no frame");
    }
  }
}

// BMP: the uncompressed forms (BI_RGB, BI_BITFIELDS, BI_ALPHABITFIELDS) at 1, 4, 8, 16, 24 and 32
// bits per pixel, with the OS/2 (12-byte) and Windows (40, 52, 56, 108, 124-byte) info headers.
// Every offset and size is checked against the file before it is read; RLE and embedded
// JPEG/PNG are refused as unsupported.
class BmpReader {
 public:
  // Keeps a view of the file, which must outlive the reader. The u16, u32 and at accessors do no
  // checking; callers establish the range with `has` first.
  explicit BmpReader(std::span<const std::uint8_t> b) : b_(b) {}
  // Compares against the space left instead of adding `at` and `n`, so a huge value from the file
  // cannot wrap around. In a file of 100 bytes, 8 bytes at 96 are refused because only 4 are left.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Builds the value from single bytes in little-endian order, so it depends neither on the host's
  // byte order nor on alignment: 34 12 reads as 0x1234.
  std::uint32_t u16(std::size_t at) const { return b_[at] | b_[at + 1] << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  const std::uint8_t* at(std::size_t at) const { return b_.data() + at; }

 private:
  std::span<const std::uint8_t> b_;
};

// One channel of a bit-field pixel scaled to 0..255; a channel without a mask reads as `absent`.
struct BitField {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;
  explicit BitField(std::uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    // For the mask 0x07E0 the shift is 5 and the width 6 bits, so max is 63; a pixel of 0x0400
    // then reads as 32 * 255 / 63 = 129. The 64-bit one is needed for a mask of 32 bits, where the
    // shift is by 32.
    max = (std::uint64_t{1} << std::bit_width(m >> shift)) - 1;
  }
  std::uint8_t read(std::uint32_t px, std::uint8_t absent) const {
    // Without this return a missing mask would divide by a max of 0.
    if (!mask) return absent;
    // In 64 bits: a channel as wide as 32 bits times 255 does not fit in 32.
    return static_cast<std::uint8_t>((std::uint64_t{px & mask} >> shift) * 255 / max);
  }
};

// What the pixel loop needs from the headers. Once read_bmp_header succeeds, width and height are
// positive, and palette_entries is nonzero exactly for 1, 4 and 8 bits per pixel; the pixel loop
// picks its path by that.
struct BmpLayout {
  std::int64_t width = 0, height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::size_t palette_at = 0, palette_entries = 0, palette_entry_size = 4;
  std::uint64_t pixels_at = 0;
};

constexpr std::uint32_t kBiRgb = 0, kBiBitfields = 3, kBiAlphaBitfields = 6;

std::expected<BmpLayout, Error> read_bmp_header(const BmpReader& r, std::int64_t max_pixels) {
  // The 18 bytes are the 14-byte file header and the size field that opens the info header. The
  // second check then covers the whole info header, so the fields below are read without further
  // tests.
  if (!r.has(0, 18)) return fail(ErrorKind::Damaged, "invalid BMP data: truncated header");
  BmpLayout l;
  // Taken from the file as it is; decode_bmp checks it together with the size of the pixel data.
  l.pixels_at = r.u32(10);
  const std::uint32_t info = r.u32(14);
  if (!r.has(14, info)) return fail(ErrorKind::Damaged, "invalid BMP data: truncated header");
  std::uint32_t compression = kBiRgb, colours_used = 0;
  if (info == 12) {
    l.width = r.u16(18);
    // The 16-bit height is read as signed, so a negative one marks a top-down picture here as
    // well.
    l.height = static_cast<std::int16_t>(r.u16(20));
    if (r.u16(22) != 1) return fail(ErrorKind::Damaged, "invalid BMP data: planes");
    l.bpp = r.u16(24);
    // Palette entries of this header are three bytes, without the fourth byte of the later ones.
    l.palette_entry_size = 3;
  } else if (info == 40 || info == 52 || info == 56 || info == 108 || info == 124) {
    l.width = static_cast<std::int32_t>(r.u32(18));
    l.height = static_cast<std::int32_t>(r.u32(22));
    if (r.u16(26) != 1) return fail(ErrorKind::Damaged, "invalid BMP data: planes");
    l.bpp = r.u16(28);
    compression = r.u32(30);
    colours_used = r.u32(46);
  } else {
    return fail(ErrorKind::Unsupported, "unsupported BMP header");
  }
  if (compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields)
    return fail(ErrorKind::Unsupported, "unsupported BMP compression");
  // A negative height means that the top row is stored first. The sign is removed before the size
  // check, which would refuse it; in 64 bits even -2147483648 can be negated.
  if (l.height < 0) {
    l.top_down = true;
    l.height = -l.height;
  }
  if (auto refused = size_refused(l.width, l.height, max_pixels)) return std::unexpected(*refused);
  std::size_t after_info = 14 + info;
  if (compression == kBiRgb) {
    // Without stored masks, 16-bit pixels hold five bits per channel and the top bit is ignored.
    if (l.bpp == 16) l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
    // Blue comes first in the file, so in a little-endian pixel value it takes the lowest byte and
    // red the third.
    if (l.bpp == 24 || l.bpp == 32) l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF;
    if (l.bpp == 32) l.masks[3] = 0xFF000000;
  } else {
    if (l.bpp != 16 && l.bpp != 32) return fail(ErrorKind::Damaged, "invalid BMP data: bit fields need 16 or 32 bits");
    // The masks follow a 40-byte header and are part of the longer ones.
    const std::size_t count = compression == kBiAlphaBitfields || info >= 56 ? 4 : 3;
    if (info == 40) after_info += count * 4;
    // Offset 54 is 14 + 40: right behind a 40-byte header, and also where the longer headers keep
    // their mask fields. After a 40-byte header these bytes have not been checked yet.
    if (!r.has(54, count * 4)) return fail(ErrorKind::Damaged, "invalid BMP data: truncated masks");
    for (std::size_t i = 0; i < count; ++i) l.masks[i] = r.u32(54 + i * 4);
  }
  if (l.bpp == 1 || l.bpp == 4 || l.bpp == 8) {
    if (compression != kBiRgb) return fail(ErrorKind::Damaged, "invalid BMP data: bit fields on a palette");
    const std::size_t most = std::size_t{1} << l.bpp;
    if (colours_used > most) return fail(ErrorKind::Damaged, "invalid BMP data: palette size");
    // A count of 0 stands for the full table, so 16 entries at 4 bits per pixel. A smaller count
    // is accepted, and the pixel loop handles indexes beyond it.
    l.palette_entries = colours_used ? colours_used : most;
    l.palette_at = after_info;
    if (!r.has(l.palette_at, l.palette_entries * l.palette_entry_size))
      return fail(ErrorKind::Damaged, "invalid BMP data: truncated palette");
  } else if (l.bpp != 16 && l.bpp != 24 && l.bpp != 32) {
    return fail(ErrorKind::Damaged, "invalid BMP data: bits per pixel");
  }
  return l;
}

std::expected<Image, Error> decode_bmp(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  const BmpReader r(bytes);
  auto layout = read_bmp_header(r, max_pixels);
  if (!layout) return std::unexpected(layout.error());
  const BmpLayout& l = *layout;
  // Rows are padded to a multiple of four bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 =
  // 3 words, so 12 bytes for 9 bytes of pixels.
  const std::uint64_t stride = (static_cast<std::uint64_t>(l.width) * l.bpp + 31) / 32 * 4;
  // This one check covers every row with its padding, so the loops below read pixel bytes without
  // testing again.
  if (!r.has(l.pixels_at, stride * static_cast<std::uint64_t>(l.height)))
    return fail(ErrorKind::Damaged, "invalid BMP data: truncated pixels");
  const BitField red(l.masks[0]), green(l.masks[1]), blue(l.masks[2]), alpha(l.masks[3]);
  Image img = blank(static_cast<int>(l.width), static_cast<int>(l.height));
  bool any_alpha = false;
  for (std::int64_t y = 0; y < l.height; ++y) {
    // Bottom-up files store the last row first: with a height of 4, output row 0 comes from stored
    // row 3.
    const std::uint8_t* row = r.at(l.pixels_at + stride * static_cast<std::uint64_t>(l.top_down ? y : l.height - 1 - y));
    std::uint8_t* out = img.rgba.data() + static_cast<std::size_t>(y * l.width * 4);
    for (std::int64_t x = 0; x < l.width; ++x, out += 4) {
      if (l.palette_entries) {
        const unsigned per_byte = 8 / l.bpp;
        // The leftmost pixel sits in the highest bits of its byte. At 4 bits per pixel, x = 0
        // gives a shift of 4 and x = 1 a shift of 0.
        const unsigned shift = 8 - l.bpp * (1 + static_cast<unsigned>(x % per_byte));
        const std::size_t index = (row[x / per_byte] >> shift) & ((1u << l.bpp) - 1);
        out[3] = 255;
        if (index >= l.palette_entries) continue;  // outside the palette: black
        const std::uint8_t* entry = r.at(l.palette_at + index * l.palette_entry_size);
        // Palette entries are stored as blue, green, red; a fourth byte, where there is one, is
        // not used.
        out[0] = entry[2], out[1] = entry[1], out[2] = entry[0];
        continue;
      }
      const std::uint8_t* p = row + x * (l.bpp / 8);
      // The pixel is put together in little-endian order to suit the masks. The fourth byte is
      // widened to unsigned first, because 128 or more shifted by 24 does not fit a signed int.
      const std::uint32_t px = l.bpp == 16 ? p[0] | p[1] << 8
                               : l.bpp == 24 ? p[0] | p[1] << 8 | p[2] << 16
                                             : p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
      out[0] = red.read(px, 0), out[1] = green.read(px, 0), out[2] = blue.read(px, 0);
      out[3] = alpha.read(px, 255);
      // Tracks whether a stored alpha value was ever nonzero; the pass after the loop depends on
      // it.
      any_alpha = any_alpha || (alpha.mask && out[3] != 0);
    }
  }
  // Many writers leave the fourth byte zero: a picture with no visible pixel at all is opaque.
  if (alpha.mask && !any_alpha)
    for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

std::expected<Image, Error> decode_webp(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  int w = 0, h = 0;
  // Reads only the header, so an oversized picture is refused before anything is allocated.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail(ErrorKind::Damaged, "invalid WebP data");
  if (auto refused = size_refused(w, h, max_pixels)) return std::unexpected(*refused);
  Image img = blank(w, h);
  // The decoder gets the buffer's size along with the row stride, and returns null when the data
  // is damaged or the buffer would not hold the picture.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.rgba.data(), img.rgba.size(), w * 4))
    return fail(ErrorKind::Damaged, "invalid WebP data");
  return img;
}

// The result is still in stored orientation; decode turns it afterwards.
std::expected<Image, Error> decode_stored(std::span<const std::uint8_t> bytes, Format format,
                                          std::int64_t max_pixels) {
  switch (format) {
    case Format::Jpeg: return decode_jpeg(bytes, max_pixels);
    case Format::Png: return decode_png(bytes, max_pixels);
    case Format::Gif: return decode_gif(bytes, max_pixels);
    case Format::Bmp: return decode_bmp(bytes, max_pixels);
    case Format::Webp: return decode_webp(bytes, max_pixels);
  }
  return fail(ErrorKind::Unsupported, "unsupported or unrecognised image format");
}

// The orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block; 1 when absent or damaged.
int tiff_orientation(std::span<const std::uint8_t> t) {
  // Eight bytes hold the byte-order mark, the number 42 and the offset of the first directory.
  // Offsets count from the start of this block, not of the JPEG.
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return 1;
  // Neither reader checks its range, so each use below follows a size test. The bytes 01 12 make
  // 0x0112 in an MM block and 0x1201 in an II block.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that adding to an offset near the 32-bit limit cannot wrap past the size
  // test.
  std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  std::uint32_t count = u16(static_cast<std::size_t>(ifd));
  // The count comes from the file, so every 12-byte entry is checked before it is read, and a
  // directory that is cut short gives 1.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t entry = ifd + 2 + std::uint64_t{i} * 12;
    if (entry + 12 > t.size()) return 1;
    auto at = static_cast<std::size_t>(entry);
    if (u16(at) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
    // A 16-bit value fills the first two bytes of the four-byte value field in both byte orders,
    // so one read serves both. Values outside 1 to 8 count as upright.
    std::uint32_t v = u16(at + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// The EXIF block of a JPEG: an APP1 segment "Exif\0\0" among the segments before the scan.
std::span<const std::uint8_t> jpeg_exif(std::span<const std::uint8_t> b) {
  // Skips the two-byte start marker, so the caller must already have recognised a JPEG. The span
  // returned points into the same bytes.
  std::size_t at = 2;
  while (at + 4 <= b.size() && b[at] == 0xFF) {
    std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // the scan or the end: no more metadata
    // The length counts its own two bytes, so less than 2 is damage. A length of 16 means a body
    // of 14 bytes from at + 4 and the next segment at at + 18.
    std::size_t length = (b[at + 2] << 8) | b[at + 3];
    if (length < 2 || at + 2 + length > b.size()) break;
    auto body = b.subspan(at + 4, length - 2);
    // Other data, such as XMP, also uses this marker; without the Exif prefix the walk goes on.
    if (marker == 0xE1 && starts_with(body, 0, std::string_view("Exif\0\0", 6))) return body.subspan(6);
    at += 2 + length;
  }
  return {};
}

}  // namespace

// Recognises some formats that have no decoder here, so that decode can name them in its error.
// The views returned refer to string literals and stay valid; an empty one means not recognised.
std::string_view unread_format_name(std::span<const std::uint8_t> b) {
  // ISO base media file: a "ftyp" box first, with the major brand and the compatible ones.
  if (starts_with(b, 4, "ftyp")) {
    std::uint64_t box = (std::uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    // The box size from the file is capped at the bytes present. A box too short for a brand skips
    // the loop, and the result is empty.
    std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(box, b.size()));
    bool heif = false;
    for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {  // the minor version is skipped
      std::string_view brand(reinterpret_cast<const char*>(b.data() + at), 4);
      // AVIF is returned at once while a HEIF brand is only remembered, because an AVIF file may
      // list a general brand such as mif1 ahead of its own.
      if (brand == "avif" || brand == "avis") return "AVIF";
      for (std::string_view h : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"})
        heif = heif || brand == h;
    }
    if (heif) return "HEIC";
    return {};
  }
  if (starts_with(b, 0, std::string_view("II*\0", 4)) || starts_with(b, 0, std::string_view("MM\0*", 4))) return "TIFF";
  if (starts_with(b, 0, "\xFF\x0A") || starts_with(b, 0, std::string_view("\0\0\0\x0CJXL ", 8))) return "JPEG XL";
  return {};
}

// Returns 1 to 8, with 1 for upright; missing or damaged metadata is never an error.
int exif_orientation(std::span<const std::uint8_t> bytes) {
  auto format = sniff_format(bytes);
  if (!format) return 1;
  // Cameras and phones write it into their JPEGs; screenshots and edited pictures are upright.
  return *format == Format::Jpeg ? tiff_orientation(jpeg_exif(bytes)) : 1;
}

Image apply_orientation(Image img, int orientation) {
  // Orientation 1 and values out of range hand the picture back without copying its pixels.
  if (orientation < 2 || orientation > 8) return img;
  const int w = img.width, h = img.height;
  // Orientations 5 to 8 exchange rows and columns, so the output takes the other side's length.
  const bool swaps = orientation >= 5;
  Image out = blank(swaps ? h : w, swaps ? w : h);
  out.incomplete = img.incomplete;
  const auto* src = reinterpret_cast<const std::uint32_t*>(img.rgba.data());
  auto* dst = reinterpret_cast<std::uint32_t*>(out.rgba.data());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The loop runs over the output and looks up the source pixel for each place, so every
      // output pixel is written exactly once.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // A quarter turn clockwise: for a source 4 wide and 3 high, output (0, 0) takes source (0,
        // 2), so the bottom left corner moves to the top left.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      dst[static_cast<std::size_t>(y) * out.width + x] = src[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return out;
}

std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes) { return decode(bytes, kMaxPixels); }

std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes, std::int64_t max_pixels) {
  // A caller can lower the limit but not raise it above kMaxPixels.
  max_pixels = std::min(max_pixels, kMaxPixels);
  auto format = sniff_format(bytes);
  if (!format) {
    if (auto named = unread_format_name(bytes); !named.empty())
      return std::unexpected(Error{ErrorKind::Unsupported, std::string(named) + " pictures are not read", named});
    return fail(ErrorKind::Unsupported, "unsupported or unrecognised image format");
  }
  auto img = decode_stored(bytes, *format, max_pixels);
  if (!img) return img;
  // The orientation comes from the original bytes, since the decoded image carries no metadata.
  return apply_orientation(std::move(*img), exif_orientation(bytes));
}

// Runs the full decode and drops the pixels, so damage behind the header is found too. The size is
// that of the turned picture, and a picture marked incomplete still passes.
std::expected<PictureInfo, Error> check_picture(std::span<const std::uint8_t> bytes) {
  auto format = sniff_format(bytes);
  auto decoded = decode(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The format is known to be set here, because decode fails when the same sniffing finds nothing.
  return PictureInfo{*format, decoded->width, decoded->height};
}

namespace {

// One pass of the separable filter along one axis: `n_out` samples from `n_in`, each output a
// weighted sum of the inputs under a triangle centred on it.
struct Taps {
  // Output sample o is the sum of weights[o][k] times input first[o] + k. Those inputs all lie
  // inside the source, and the weights of each output add up to 1.
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

Taps triangle_taps(int n_in, int n_out) {
  Taps t;
  t.first.resize(n_out);
  t.weights.resize(n_out);
  const double ratio = static_cast<double>(n_in) / n_out;
  // When shrinking, the triangle widens with the ratio so that every input contributes; when
  // enlarging it stays one input sample in radius, which is linear interpolation.
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius is 1 in output terms
  for (int o = 0; o < n_out; ++o) {
    double centre = (o + 0.5) * ratio;
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    int hi = std::min(n_in - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<float> w;
    w.reserve(static_cast<std::size_t>(std::max(0, hi - lo + 1)));
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      double d = std::abs((i + 0.5 - centre) / scale);
      double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum <= 0) {
      // The centre falls between samples only at the edges: take the nearest one.
      int nearest = std::clamp(static_cast<int>(centre), 0, n_in - 1);
      lo = nearest;
      w.assign(1, 1.0f);
      sum = 1;
    }
    // Dividing by the sum keeps flat areas at their value, also at the edges, where part of the
    // triangle falls outside the source.
    for (auto& v : w) v = static_cast<float>(v / sum);
    t.first[o] = lo;
    t.weights[o] = std::move(w);
  }
  return t;
}

}  // namespace

// Filtering each axis separately costs the sum of the two tap counts per pixel instead of their
// product. Sizes below 1 become 1, but the source itself must not be empty.
Image resize_triangle(const Image& src, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  Taps tx = triangle_taps(src.width, width);
  Taps ty = triangle_taps(src.height, height);

  // Horizontal pass into floats, then vertical into bytes.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 4);
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* row = src.rgba.data() + static_cast<std::size_t>(y) * src.width * 4;
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const auto& w = tx.weights[x];
      for (std::size_t k = 0; k < w.size(); ++k) {
        const std::uint8_t* p = row + static_cast<std::size_t>(tx.first[x] + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      float* out = mid.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      std::copy(acc, acc + 4, out);
    }
  }
  Image dst{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const auto& w = ty.weights[y];
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < w.size(); ++k) {
        const float* p = mid.data() + (static_cast<std::size_t>(ty.first[y] + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
      std::uint8_t* out = dst.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // The only rounding to whole values happens here, as the horizontal pass keeps floats. The
      // clamp catches sums that float error carries past the byte range.
      for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return dst;
}

// The smaller factor makes both sides fit: 4000 by 3000 with a limit of 1000 gives 1000 by 750.
// Smaller pictures are enlarged, so 100 by 50 with 200 gives 200 by 100. Both sides must be
// positive.
std::pair<int, int> fit_within(int width, int height, int max_side) {
  double factor = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  // A very flat picture would round to nothing: 5000 by 2 with a limit of 100 gives a height of
  // 0.04, which is raised to 1.
  int w = std::max(1, static_cast<int>(std::lround(width * factor)));
  int h = std::max(1, static_cast<int>(std::lround(height * factor)));
  return {w, h};
}

std::expected<std::vector<std::uint8_t>, Error> encode_webp(const Image& img, float quality) {
  if (img.width <= 0 || img.height <= 0 || img.width > WEBP_MAX_DIMENSION || img.height > WEBP_MAX_DIMENSION)
    return fail(ErrorKind::EncodeFailed, "image dimensions out of range for WebP");
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(img.rgba.data(), img.width, img.height, img.width * 4, quality, &out);
  if (size == 0 || !out) return fail(ErrorKind::EncodeFailed, "WebP encoding failed");
  std::vector<std::uint8_t> bytes(out, out + size);
  // The library allocated this buffer, so it has to be released with the library's own function,
  // once the bytes are copied.
  WebPFree(out);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const Image& img, int quality) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return fail(ErrorKind::EncodeFailed, "image dimensions out of range for JPEG");
  // JPEG has no alpha: blend every pixel over white.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(img.width) * img.height * 3);
  for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    // A channel of 100 at alpha 128 becomes (12800 + 255 * 127 + 127) / 255 = 177, and at alpha 0
    // the result is 255 whatever the colour.
    unsigned a = img.rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      rgb[i * 3 + c] = static_cast<std::uint8_t>((img.rgba[i * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
  }
  TjHandle tj(tjInitCompress());
  if (!tj) return fail(ErrorKind::EncodeFailed, "JPEG encoder unavailable");
  // Null tells TurboJPEG to allocate and grow the output itself; every path after the call must
  // pass it to tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Up to quality 90 the colour channels are stored at half the width and height; above that they
  // keep full resolution, at the price of a larger file.
  const int subsampling = quality <= 90 ? TJSAMP_420 : TJSAMP_444;
  if (tjCompress2(tj.get(), rgb.data(), img.width, 0, img.height, TJPF_RGB, &out, &size, subsampling,
                  std::clamp(quality, 1, 100), 0) != 0) {
    tjFree(out);
    return fail(ErrorKind::EncodeFailed, std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace corvalen::image
