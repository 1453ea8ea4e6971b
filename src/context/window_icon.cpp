/*
 * Reads the stored window icon into RGBA pixels, accepting one plain kind of PNG and returning
 * none for the rest. The decoder walks the chunks in file order, checks each length and CRC before
 * using the body, takes the size from IHDR and gathers the IDAT bodies. The joined data is
 * inflated in one go into a buffer sized from the header, and only when the length is exact are
 * the row filters undone.
 */
#include "context/window_icon.hpp"

#include <zlib.h>

#include <cstdlib>
#include <string>

namespace vostrel::context {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kChannels = 4;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Picks the neighbour closest to a + b - c: for 10, 20, 12 the estimate is 18, the distances are
// 8, 2 and 6, and b is returned. Ties go to a, then b; the PNG format fixes this order.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The pixels with the per-row filters undone (rows without their filter byte); none for a filter
// that is not one of the five.
std::optional<std::vector<std::uint8_t>> unfilter(const std::string& raw, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * kChannels;
  std::vector<std::uint8_t> out(stride * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each raw row has a filter byte ahead of its samples: at width 2 the stride is 8 and rows
    // start at 0, 9, 18. The caller must have checked that `raw` holds all rows.
    const auto* in = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
    const unsigned filter = in[0];
    ++in;
    std::uint8_t* row = out.data() + y * stride;
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      // The left neighbour is the same channel one pixel back, read from `row` because filters
      // work on finished values. Neighbours outside the image count as 0.
      const int a = x >= kChannels ? row[x - kChannels] : 0;
      const int b = up ? up[x] : 0;
      const int c = (up && x >= kChannels) ? up[x - kChannels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        default: return std::nullopt;
      }
      // Sums wrap at 256: 200 + 100 gives 44.
      row[x] = static_cast<std::uint8_t>((in[x] + predicted) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_rgba_png(std::string_view png) {
  if (!png.starts_with(kSignature)) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(png.data());
  std::size_t at = kSignature.size();
  std::uint32_t width = 0, height = 0;
  bool have_header = false, ended = false;
  std::string compressed;
  while (!ended) {
    // Twelve bytes are the length, type and CRC fields of an empty chunk. A file that stops before
    // IEND ends here.
    if (png.size() - at < 12) return std::nullopt;
    const std::uint32_t length = be32(data + at);
    // Subtracting from what is left, instead of adding to `length`, cannot overflow, and it keeps
    // `at` within the data.
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type(png.data() + at + 4, 4);
    const unsigned char* body = data + at + 8;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), data + at + 4, length + 4);
    if (crc != be32(body + length)) return std::nullopt;
    if (type == "IHDR") {
      if (have_header || length != 13) return std::nullopt;
      width = be32(body);
      height = be32(body + 4);
      // 8-bit samples, RGBA, deflate, adaptive filtering, no interlace.
      if (body[8] != 8 || body[9] != 6 || body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
      if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) return std::nullopt;
      have_header = true;
    } else if (type == "IDAT") {
      if (!have_header) return std::nullopt;
      // The compressed stream may be split at any byte between IDAT chunks, so it is joined before
      // inflating.
      compressed.append(reinterpret_cast<const char*>(body), length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += std::size_t{length} + 12;
  }
  if (!have_header) return std::nullopt;
  // The side limit bounds this at (1024 * 4 + 1) * 1024 = 4195328 bytes.
  const std::size_t expected = (std::size_t{width} * kChannels + 1) * height;
  std::string raw(expected + 1, '\0');  // one byte more: data that inflates too long is caught
  // Holds the buffer's capacity going in and the inflated length coming out.
  uLongf raw_size = raw.size();
  const int rc = uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                            reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
  if (rc != Z_OK || raw_size != expected) return std::nullopt;
  RgbaImage image;
  image.width = width;
  image.height = height;
  auto pixels = unfilter(raw, width, height);
  if (!pixels) return std::nullopt;
  image.pixels = std::move(*pixels);
  return image;
}

std::optional<RgbaImage> load_default_window_icon(const AssetStore& store) {
  auto png = get(store, kWindowIconKey);
  if (!png) return std::nullopt;
  return decode_rgba_png(*png);
}

}  // namespace vostrel::context
