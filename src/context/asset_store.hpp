// The embedded page store: every file of ui/ as one Brotli stream, made by the build
// (src/context/generator) and compiled in as constant data. Lookups never build a map at run time:
// the generated entry table is sorted by key and searched in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel::context {

// Placeholders the build writes into the stored HTML; the page server replaces each occurrence
// with a fresh nonce on every answer.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VOSTREL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VOSTREL_SCRIPT_NONCE__";

struct StoreEntry {
  std::string_view key;  // "/" and the path below the pages folder
  const std::uint8_t* stream;
  std::size_t stored_size;
  std::size_t plain_size;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// What the generator emits. `entries` and `page_script_hashes` are sorted by key (byte order),
// `script_hashes` by text.
struct AssetStoreData {
  std::span<const StoreEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_script_hashes;
};

// The store a context owns: a small descriptor over constant data.
struct AssetStore {
  const AssetStoreData* data = nullptr;
};

// The store of ui/, built into the program.
AssetStore embedded_pages();

// The file's plain bytes; none when the key is absent or its stream does not decode.
// A key without a leading "/" gets one.
std::optional<std::string> get(const AssetStore& store, std::string_view key);
// The entry for a key (same leading-"/" rule), without decoding.
const StoreEntry* find_entry(const AssetStore& store, std::string_view key);
// Every (key, stored bytes) pair in entry order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate(const AssetStore& store);
// The script hashes of the store, then the page's own list when the key names an HTML page.
std::vector<std::string> csp_hashes(const AssetStore& store, std::string_view key);

// Decodes one Brotli stream whole; none when it is not one complete, valid stream.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t size_hint);

// Stores made by the build under a name ("pages" is the program's own; tests register more).
struct NamedStore {
  NamedStore(std::string_view name, const AssetStoreData& (*data)());
};
std::optional<AssetStore> store_by_name(std::string_view name);
std::vector<std::string> store_names();

}  // namespace vostrel::context
