// The program's default window icon: a PNG in the page store ("/icons/window-icon.png", rendered
// from icons/vostrel.svg at build), read into RGBA pixels when a context is made. It is the picture
// of every window and of the trays.
#pragma once

#include <optional>
#include <string_view>

#include "context/application_context.hpp"
#include "context/asset_store.hpp"

namespace vostrel::context {

inline constexpr std::string_view kWindowIconKey = "/icons/window-icon.png";
// Larger pictures are refused: the icon is an icon.
inline constexpr std::uint32_t kMaxIconSide = 1024;

// The pixels of a PNG with 8-bit RGBA samples, not interlaced (what the build renders); none for
// any other PNG, a damaged one (a chunk whose CRC does not match, data that does not inflate to
// exactly the image) or one larger than kMaxIconSide on a side.
std::optional<RgbaImage> decode_rgba_png(std::string_view png);

// The store's window icon decoded; none when the store has none or it does not decode.
std::optional<RgbaImage> load_default_window_icon(const AssetStore& store);

}  // namespace vostrel::context
