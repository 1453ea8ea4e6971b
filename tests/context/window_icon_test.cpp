// The program's icon: the PNG reader against pictures made by real tools (rsvg-convert renders,
// ImageMagick writes other kinds and gives the raw pixels to compare with), and the icon the
// page store carries.
#include <gtest/gtest.h>

#include "common/io.hpp"
#include "context/window_icon.hpp"
#include "support/temp_dir.hpp"

namespace vostrel::context {
namespace {

using test::TempDir;

// Compares the PNG decoder's output with the raw pixels ImageMagick reads from the same picture,
// so the expected values come from an independent reader. Pictures are rendered from the source
// SVG or converted into a temporary folder, decoded, and checked for size before their bytes are
// compared. Damaged files and other PNG kinds must be refused. The last test puts the stored icon
// through the same comparison. The tests need rsvg-convert and convert to be available to the
// shell.
std::string quoted(const common::Path& p) { return "'" + p.string() + "'"; }

// The RGBA bytes ImageMagick reads from a picture.
std::string raw_rgba(const TempDir& dir, const common::Path& png) {
  // Each call overwrites this one file, which is fine because its bytes are returned before the
  // next call.
  const common::Path raw = dir / "pixels.rgba";
  // Eight bits for each of four channels give 4 bytes a pixel, so a 16 by 16 picture yields 1024
  // bytes.
  EXPECT_EQ(test::run_shell("convert " + quoted(png) + " -depth 8 rgba:" + quoted(raw)), 0);
  return common::read_file(raw).value_or("");
}

common::Path render(const TempDir& dir, int size, const std::string& name) {
  const common::Path png = dir / name;
  const common::Path svg = test::source_dir() / "icons" / "vostrel.svg";
  EXPECT_EQ(test::run_shell("rsvg-convert -w " + std::to_string(size) + " -h " + std::to_string(size) + " -o " +
                            quoted(png) + " " + quoted(svg)),
            0);
  return png;
}

TEST(WindowIcon, ReadsWhatTheRendererWritesPixelForPixel) {
  TempDir dir;
  for (int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    const auto png = render(dir, size, "icon-" + std::to_string(size) + ".png");
    // A file that cannot be read becomes an empty string, which the decoder refuses, so the check
    // below fails for that as well.
    auto image = decode_rgba_png(common::read_file(png).value_or(""));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(size));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(size));
    const std::string expected = raw_rgba(dir, png);
    // Must come before the comparison: std::equal gets only the start of the expected bytes and
    // would read past their end if they were fewer.
    ASSERT_EQ(expected.size(), image->pixels.size());
    EXPECT_TRUE(
        std::equal(image->pixels.begin(), image->pixels.end(), reinterpret_cast<const std::uint8_t*>(expected.data())));
  }
}

// Every row filter a writer may choose: ImageMagick with its adaptive filtering on a photo-like
// gradient picks several per picture.
TEST(WindowIcon, UndoesEveryRowFilter) {
  TempDir dir;
  const common::Path png = dir / "gradient.png";
  // Alpha is set to 60% so that the fourth channel is not simply opaque. Colour type 6 with 8-bit
  // samples is forced because ImageMagick may otherwise pick another PNG kind, which the decoder
  // does not read.
  ASSERT_EQ(test::run_shell("convert -size 64x64 plasma:fractal -seed 7 -alpha set -channel A -evaluate set 60% "
                            "+channel -define png:color-type=6 -define png:bit-depth=8 " +
                            quoted(png)),
            0);
  for (int filter : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(filter);
    const common::Path filtered = dir / ("filtered-" + std::to_string(filter) + ".png");
    // png:compression-filter 0-4 fixes one filter for every row; 5 lets the writer choose per row.
    ASSERT_EQ(test::run_shell("convert " + quoted(png) + " -define png:compression-filter=" + std::to_string(filter) +
                              " -define png:color-type=6 -define png:bit-depth=8 " + quoted(filtered)),
              0);
    auto image = decode_rgba_png(common::read_file(filtered).value_or(""));
    ASSERT_TRUE(image);
    // Taken from the filtered file itself, so the test does not depend on which gradient was
    // generated.
    const std::string expected = raw_rgba(dir, filtered);
    ASSERT_EQ(expected.size(), image->pixels.size());
    EXPECT_TRUE(
        std::equal(image->pixels.begin(), image->pixels.end(), reinterpret_cast<const std::uint8_t*>(expected.data())));
  }
}

TEST(WindowIcon, RefusesWhatItDoesNotRead) {
  TempDir dir;
  const auto good = common::read_file(render(dir, 32, "good.png")).value_or("");
  // Shows that the starting picture is accepted, so the refusals below come from what was changed
  // in it.
  ASSERT_TRUE(decode_rgba_png(good));
  // Converts good.png with the given options. The result is returned as bytes, so reusing made.png
  // for the next case does no harm.
  auto made = [&](const std::string& options) {
    const common::Path out = dir / "made.png";
    EXPECT_EQ(test::run_shell("convert " + quoted(dir / "good.png") + " " + options + " " + quoted(out)), 0);
    return common::read_file(out).value_or("");
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;  // inside the image data: its chunk's CRC no longer matches
  // Twenty bytes cover the 12-byte end chunk and the last 8 bytes of the chunk before it.
  std::string cut = good.substr(0, good.size() - 20);
  // A well-formed picture that differs in its size: 1100 pixels a side must be refused, while 256
  // is accepted in the tests above.
  const std::string big = [&] {
    const common::Path out = dir / "big.png";
    EXPECT_EQ(test::run_shell("rsvg-convert -w 1100 -h 1100 -o " + quoted(out) + " " +
                              quoted(test::source_dir() / "icons" / "vostrel.svg")),
              0);
    return common::read_file(out).value_or("");
  }();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a PNG", "GIF89a"},
      {"damaged data", flipped},
      {"cut short", cut},
      {"grey", made("-colorspace Gray -define png:color-type=0")},
      {"RGB without alpha", made("-alpha off -define png:color-type=2")},
      {"16-bit samples", made("-define png:bit-depth=16 -define png:color-type=6")},
      {"interlaced", made("-interlace PNG -define png:color-type=6")},
      {"larger than an icon", big},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_rgba_png(c.bytes)) << c.name;
}

TEST(WindowIcon, PageStoreCarriesTheProgramsIcon) {
  TempDir dir;
  auto image = load_default_window_icon(embedded_pages());
  ASSERT_TRUE(image);
  // The stored icon must match a fresh 256-pixel render of the source SVG. Pixels are compared
  // rather than files, so a different compression of the same picture would still pass.
  const std::string expected = raw_rgba(dir, render(dir, 256, "expected.png"));
  ASSERT_EQ(expected.size(), image->pixels.size());
  EXPECT_TRUE(
      std::equal(image->pixels.begin(), image->pixels.end(), reinterpret_cast<const std::uint8_t*>(expected.data())));
  // A store without the icon gives no value.
  EXPECT_FALSE(load_default_window_icon(AssetStore{}).has_value());
}

}  // namespace
}  // namespace vostrel::context
