/*
 * Looks up pages in sorted constant tables and decodes their Brotli streams on demand. A key first
 * gets its leading slash, then a binary search finds the entry, and get unpacks the stream anew on
 * every call, with no cache. Stores registered by name sit in one mutex-guarded map, which
 * store_by_name and store_names read beside the built-in "pages".
 */
#include "context/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace vostrel::context {

// Made by the build from ui/ (see CMakeLists.txt).
const AssetStoreData& embedded_pages_data();

namespace {

// "index.html" becomes "/index.html", "/index.html" stays as it is, and an empty key becomes "/".
std::string with_leading_slash(std::string_view key) {
  std::string out;
  if (key.empty() || key[0] != '/') out.push_back('/');
  out += key;
  return out;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, const AssetStoreData& (*)(), std::less<>> stores;
};

// A function-local static is made on first use, so a NamedStore constructed during static
// initialization in another source file finds the map ready.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

AssetStore embedded_pages() { return AssetStore{&embedded_pages_data()}; }

const StoreEntry* find_entry(const AssetStore& store, std::string_view key) {
  if (store.data == nullptr) return nullptr;
  const std::string full = with_leading_slash(key);
  auto entries = store.data->entries;
  // The search needs entries in byte order. It stops at the first key not below the wanted one:
  // asking for "/b" among "/a" and "/c" lands on "/c", hence the equality test that follows.
  auto it = std::lower_bound(entries.begin(), entries.end(), std::string_view(full),
                             [](const StoreEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != full) return nullptr;
  return &*it;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream, std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // Only a first reservation: get passes the stored size, and the string grows when the plain text
  // is longer.
  out.reserve(size_hint);
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t buffer[16384];
  BrotliDecoderResult result;
  // The whole input is offered at once, so only a full buffer calls for another round: 40000 plain
  // bytes leave as 16384, 16384 and 7232. A truncated stream asks for more input instead, which
  // ends the loop and fails the check below.
  do {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early, or carries bytes after its end, is not one complete stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> get(const AssetStore& store, std::string_view key) {
  const StoreEntry* entry = find_entry(store, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode({entry->stream, entry->stored_size}, entry->stored_size);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate(const AssetStore& store) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  if (store.data == nullptr) return out;
  out.reserve(store.data->entries.size());
  for (const StoreEntry& e : store.data->entries) out.emplace_back(e.key, std::span(e.stream, e.stored_size));
  return out;
}

std::vector<std::string> csp_hashes(const AssetStore& store, std::string_view key) {
  std::vector<std::string> out;
  if (store.data == nullptr) return out;
  for (auto hash : store.data->script_hashes) out.emplace_back(hash);
  const std::string full = with_leading_slash(key);
  auto pages = store.data->page_script_hashes;
  // A key without a page list adds nothing, so the caller still gets the store-wide hashes.
  auto it = std::lower_bound(pages.begin(), pages.end(), std::string_view(full),
                             [](const PageHashes& p, std::string_view k) { return p.key < k; });
  if (it != pages.end() && it->key == full)
    for (auto hash : it->hashes) out.emplace_back(hash);
  return out;
}

NamedStore::NamedStore(std::string_view name, const AssetStoreData& (*data)()) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A later registration under the same name replaces the earlier one. Only the function pointer
  // is kept; the data function is first called at lookup.
  r.stores.insert_or_assign(std::string(name), data);
}

std::optional<AssetStore> store_by_name(std::string_view name) {
  if (name == "pages") return embedded_pages();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.stores.find(name);
  if (it == r.stores.end()) return std::nullopt;
  return AssetStore{&it->second()};
}

std::vector<std::string> store_names() {
  std::vector<std::string> out{"pages"};
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Registered names follow "pages" in the map's sorted order, whatever order they were registered
  // in.
  for (const auto& [name, data] : r.stores) out.push_back(name);
  return out;
}

}  // namespace vostrel::context
